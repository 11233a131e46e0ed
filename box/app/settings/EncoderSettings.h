#pragma once

#include <string>

// Which lens encoder serves which role, by the encoder manager's identifiers; empty leaves a role unassigned.
struct EncoderSettings {
    std::string focusEncoder;
    std::string irisEncoder;
    std::string zoomEncoder;

    bool operator==(const EncoderSettings&) const = default;
};

#pragma once

#include "frontend/UnsentBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// Whether a client's application reads its answers, by a sign that the client's kernel cannot give
// alone. The kernel raises the edge of the window it offers by itself only as data comes: it grows
// the window as segments arrive, and acknowledges the last a round trip and perhaps a delayed
// acknowledgement after it was written, however late that is. With the window shut and every byte
// sent acknowledged, nothing comes, so the edge stays where it is until the application frees room;
// and a kernel alone acknowledges no more than its buffer holds. So a client is seen reading when its
// edge rises past the one a look found with its window shut and every byte acknowledged, or when it
// has acknowledged, since its last sign, several times the widest window it offered before the count
// began: a reader whose window never shuts, behind a slow link. Its window grows as it reads, but not
// that reference: only a reader's kernel widens it past what a buffer never read holds.
// Apart from the count, what a client took of an answer since it began tells a reader, however its
// window moved: a kernel alone takes about twice the window it offered before.
class ReadingSign {
public:
    // How many of its widest windows a client acknowledges between two signs: a kernel that takes
    // bytes its application does not read acknowledges at most about twice the first window it offers.
    static constexpr std::size_t kWindowsRead = 4;
    // How many quarters of the widest window it offered before an answer a client's kernel takes of it
    // at most, its application reading nothing: measured up to 1.98 windows; a reader that read a
    // large buffer's worth at full speed and then slowly took 2.77 by its answer's hand-back.
    static constexpr std::size_t kKernelTakesQuarters = 9;

    // Signs count from this look on: what came before it, what the client's kernel took while the
    // answer was written among it, is no sign.
    void restart(const UnsentBytes::Look& look);
    // The same at the look last given to seen(): its window, which the answer just written may have
    // grown, is not of the windows offered before.
    void restartAfterSeen(const UnsentBytes::Look& look);
    // Whether the look shows a sign since the last one, or since the restart: once for a window
    // reopened, once for each time the client read through several of its windows.
    bool seen(const UnsentBytes::Look& look);
    // Signs since the restart.
    std::size_t count() const { return _count; }

    // An answer begins at this look, before any of its bytes: what its client takes of it is weighed
    // against the windows offered up to here.
    void answerBegins(const UnsentBytes::Look& look);
    // Its client took, at the looks given to seen() since its answer began, more than its kernel takes
    // alone.
    bool tookPastKernel() const { return _pastKernel; }

private:
    // The window's edge at a look that found it shut with every byte sent acknowledged, until a sign.
    std::optional<std::uint64_t> _shutEdge;
    std::uint64_t _ackedMark = 0;       // what the client had acknowledged at the last sign or the restart
    std::size_t _widest = 0;            // of the windows it offered at any look
    std::size_t _widestBeforeSeen = 0;  // the same before the look last given to seen()
    std::size_t _reference = 0;         // the widest as the count began
    std::size_t _count = 0;
    std::uint64_t _answerAcked = 0;    // what the client had acknowledged as its answer began
    std::size_t _answerReference = 0;  // the widest then; 0: no answer, or no window seen before it
    bool _pastKernel = false;
};

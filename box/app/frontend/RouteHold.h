#pragma once

// How long a GET route holds its worker, which the front end's gate rule follows.
enum class RouteHold {
    Briefly,
    // For a package listing: the long ones share a bounded part of the workers, in all and per
    // client address.
    Long,
    // For a download written as it is made: held long, and a Range is ignored, as the route could
    // not answer only a part of it.
    Streaming,
};

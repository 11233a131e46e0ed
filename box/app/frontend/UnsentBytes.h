#pragma once

#include <cstddef>
#include <cstdint>

// What a connection's socket holds that its client has not taken yet, and how a connection ends
// whose client takes none of it: with a reset, so that the kernel drops those bytes rather than
// keeping them after the close, with the socket, for as long as the client keeps its window shut.
//
// A client is seen taking by the right edge of the window it offers: the bytes it acknowledged and
// the room it offers past them. Its kernel raises that edge when the application reads (at once
// while data flows; once enough is freed after its buffer was full), and never lowers it. The edge
// stays put while the application reads nothing once its buffer is full, however much the server
// writes meanwhile; while the buffer still grows, its kernel does take bytes, and that counts.
namespace UnsentBytes {

// Sent or not, not yet acknowledged by the client; 0 when the kernel cannot say.
std::size_t of(int socket);
// At the start of a wait: the right edge of the client's window, counted from the connection's
// start, so that bytes written meanwhile neither hide a take nor pass for one.
std::uint64_t mark(int socket);
// What the kernel says of a connection at one look.
struct Look {
    std::size_t unsent = 0;    // as of()
    std::uint64_t edge = 0;    // as mark()
    std::size_t window = 0;    // the room the client offers past what it acknowledged; 0: shut
    std::size_t inFlight = 0;  // segments sent and not acknowledged yet
    // The client reset the connection, or the kernel gave up on it: nothing unsent will be taken.
    bool gone = false;
};
Look look(int socket);
// At the end of a wait that began at the mark: whether the client raised its window's edge past
// the mark meanwhile, or has nothing left to take. A wait that goes on keeps its mark until a take
// passes it, so that a window the client shrinks and opens again is no take.
bool takenSince(int socket, std::uint64_t mark);
// The same, for what a look has just said.
bool takenSince(const Look& look, std::uint64_t mark);
// The connection is to be reset at its close.
void reset(int socket);
// When the client took nothing since the mark, the connection is to be reset at its close: true then.
bool resetIfUntaken(int socket, std::uint64_t mark);

}  // namespace UnsentBytes

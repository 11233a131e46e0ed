#pragma once

#include <cstddef>

// What a connection's socket holds that its client has not taken yet, and how a connection ends
// whose client takes none of it: with a reset, so that the kernel drops those bytes rather than
// keeping them after the close, with the socket, for as long as the client keeps its window shut.
namespace UnsentBytes {

// Sent or not, not yet acknowledged by the client; 0 when the kernel cannot say.
std::size_t of(int socket);
// At the start of a wait: what of(socket) must fall below for the client to have taken anything
// meanwhile. The bytes not yet sent, as those on their way may be acknowledged late by a client
// that reads nothing; all of them when none waits to be sent.
std::size_t mark(int socket);
// At the end of a wait that began at the mark: whether the client took anything meanwhile, or has
// nothing left to take.
bool takenSince(int socket, std::size_t mark);
// The same, for what of(socket) has just said.
bool takenSince(std::size_t unsent, std::size_t mark);
// The client reset the connection, or the kernel gave up on it: nothing unsent will be taken.
bool clientGone(int socket);
// The connection is to be reset at its close.
void reset(int socket);
// When the client took nothing since the mark, the connection is to be reset at its close: true then.
bool resetIfUntaken(int socket, std::size_t mark);

}  // namespace UnsentBytes

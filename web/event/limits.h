// The limits of the HTTP layer, each named once, here, with its reason:
// first those that keep unfinished requests from holding the process's
// time, memory and descriptors (the defaults of ServerOptions), then the
// sizes of what the layer keeps and reuses. A connection between requests
// (a reply sent, nothing new arrived) has no time limit: it costs a socket
// and a few hundred bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

// The largest request head (request line and header fields) accepted;
// a larger one gets 431. Real heads are a few KiB; cookies can take tens.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// A request head must be whole this long after its first bytes arrived (for
// a pipelined request: after the reply before it was sent); past that the
// client gets 408 and the connection closes.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);
// A request body from which nothing arrives for this long ends its
// connection; for "Expect: 100-continue" the wait begins with "100 Continue".
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(60);
// A client that takes no byte of its reply for this long loses its connection.
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(60);

// How long a stop waits for the requests in flight before it closes their
// connections.
inline constexpr std::chrono::milliseconds kGracePeriod = std::chrono::seconds(30);

// Bytes asked of the socket per read while a request head, a chunk line or
// a trailer arrives: a whole head nearly always comes in one.
inline constexpr size_t kHeadReadSize = 8192;

// How long a connection closed during a stop waits for its client to read
// the end of its last reply and close its side; the end of the grace period
// closes it in any case. A client reading the last megabytes of a download
// slowly takes seconds.
inline constexpr std::chrono::milliseconds kStopLinger = std::chrono::seconds(10);

// After a stop has closed every connection, they only run their clean-up,
// which this bounds before the loops stop.
inline constexpr std::chrono::milliseconds kClosingTime = std::chrono::seconds(2);

// Memory that unfinished request heads may hold, all of them together: each
// is charged its buffer's size plus kHeadFixedCost. A head that would cross
// it lets go of the oldest unfinished head.
inline constexpr size_t kHeadMemoryBudget = 64 << 20;
// What an unfinished head costs beyond its buffer: the connection, the
// coroutine serving it and its frames.
inline constexpr size_t kHeadFixedCost = 4096;

// A body the handler left unread is read and dropped after its reply, at
// most this many bytes on the wire (a chunked body's framing counted). The
// connection stays open only for a sized rest of at most this many bytes;
// any other closes it, and is read only until this many have come, so that
// the close does not reset a reply the client has yet to read.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
// ... and for at most this long in all, however slowly its bytes come.
inline constexpr std::chrono::milliseconds kDrainTimeout = std::chrono::seconds(30);

// The longest chunk line of a chunked body (its size and extensions, without
// its CRLF). Clients send a size of a few hex digits and seldom an
// extension; the rest of a line is held in memory while it arrives, charged
// to the budget of unfinished heads.
inline constexpr size_t kMaxChunkLine = 4 * 1024;
// The largest trailer section of a chunked body, its line breaks and the
// empty line that ends it included: clients send none or a checksum field
// or two. Held in memory as it arrives, charged like a chunk line.
inline constexpr size_t kMaxTrailerBytes = 32 * 1024;

// A connection that has sent nothing yet counts as idle, and so may be let
// go to make room for others, only once it has been open this long: a
// client sends its first request as soon as it has connected.
inline constexpr std::chrono::milliseconds kFirstRequestGrace = std::chrono::seconds(1);
// Connections between requests looked at, oldest first, for one to let go
// that is neither about to be served nor just connected.
inline constexpr size_t kLetGoSearch = 64;

// Idle worker coroutines kept per event loop for the next request. Few are
// ever busy at once: a request is mostly answered without its worker
// suspending.
inline constexpr size_t kIdleWorkers = 32;

// Connections a side port (the metrics) may hold at once, kept apart from
// the main port's cap: a scrape is answered while the main port is full.
// One more is closed at once.
inline constexpr size_t kSidePortReserve = 32;

// Descriptors kept free of connections, below the process's limit: for the
// files that replies send, the upload's temporary files, the listener and
// the event loops' own. At least this many, or an eighth of the limit.
inline constexpr size_t kDescriptorHeadroom = 64;

// What the layer keeps and reuses, and how much it moves at once.

// A session's read buffer larger than this (after a long head or body) is
// freed when the connection it served is let go of.
inline constexpr size_t kKeptReadBuffer = 2 * kHeadReadSize;
// Exchanges (a request's fields, the request, the reply) kept per thread
// for reuse, and the largest head whose exchange is kept: every string of
// an exchange grows only with what its head held, so the head's size bounds
// what a kept one holds.
inline constexpr size_t kPooledExchanges = 256;
inline constexpr size_t kPooledExchangeHead = 8 * 1024;
// Blocks of memory for the waits of connections between requests, kept per
// event loop: as many as connections begin to wait between two turns of a
// busy loop.
inline constexpr size_t kKeptWaits = 256;
// How often a loop looks at its kept file descriptors and freed memory
// while it has any, and the memory of ended heads past which the C library
// is asked to give its free memory back to the system.
inline constexpr std::chrono::milliseconds kHousekeeping = std::chrono::seconds(2);
inline constexpr size_t kTrimAfter = 8 << 20;
// A reply body up to this size is copied behind its head, so that the whole
// reply is one write; a larger file goes by sendfile.
inline constexpr uint64_t kInlineBody = 16 * 1024;
// iovec entries handed to one sendmsg call.
inline constexpr size_t kMaxIov = 64;
// Bytes read at a time from a file that sendfile cannot send.
inline constexpr size_t kFileCopyChunk = 64 * 1024;
// Bytes received at a time of a body that is dropped.
inline constexpr size_t kDropChunk = 16 * 1024;

}  // namespace web

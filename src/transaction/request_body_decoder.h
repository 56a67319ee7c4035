// A request body sent with "Transfer-Encoding: chunked": which coding a
// request names, and the decoder of the chunked framing. The decoder is a
// pure state machine over bytes: it is fed what has arrived, in pieces of any
// size, and gives the body's own bytes into room of any size, so READ can
// stop after any byte and go on with the next READ. It takes no byte after
// the body's end, which belongs to the next request of a kept connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/transdata.h"

namespace kv {

// What the Transfer-Encoding fields of a request ask for.
enum class BodyCoding : uint8_t {
  kNone,     // no Transfer-Encoding field
  kChunked,  // exactly one coding, "chunked"
  kOther,    // any other list (gzip; gzip, chunked; chunked twice; empty)
};

// The coding of a request with header lines; *named gets the codings as
// the fields gave them (joined by ", "), for a message.
BodyCoding request_body_coding(const std::vector<HEADERLINE>& lines, std::string* named);

// A chunk-size line (size and extensions) or a trailer line may be this long.
inline constexpr size_t kChunkLineMax = 1000;

enum class ChunkState : uint8_t {
  kSizeFirst,     // the first hex digit of a chunk size
  kSize,          // further hex digits
  kSizeGap,       // blanks after the size, before ";" or the line end
  kExtension,     // a chunk extension, read and dropped to the line end
  kSizeLineEnd,   // the LF after the size line's CR
  kData,          // the chunk's bytes
  kDataCR,        // the CR after a chunk's bytes
  kDataLF,        // the LF after that CR
  kTrailerStart,  // after the last chunk: a trailer field, or the CR of the final empty line
  kTrailer,       // a trailer field, read and dropped to its line end
  kTrailerLF,     // the LF after a trailer field's CR
  kEndLF,         // the LF of the final empty line
  kEnd,           // the body is whole; nothing more is taken
  kFailed,        // the framing broke; nothing more is taken
};

enum class ChunkResult : uint8_t {
  kNeedInput,         // all input was taken and the body goes on
  kOutputFull,        // the next body byte has no room; input may be left
  kEnd,               // the last chunk and the trailer have been taken
  kBadSize,           // a chunk size that is not a hexadecimal number
  kBadLineEnd,        // a size or trailer line not ended by CR LF
  kNoCrlfAfterData,   // a chunk's bytes not followed by CR LF
  kTooLarge,          // the body would pass its limit
  kLineTooLong,       // a size or trailer line above kChunkLineMax
  kTrailerTooLarge,   // the trailer lines passed their limit (what LIMITHEADER leaves)
};

// True for the results that end the body as malformed.
bool chunk_failed(ChunkResult r);

struct ChunkStep {
  size_t taken = 0;     // input bytes consumed
  size_t produced = 0;  // body bytes written to out
  ChunkResult result = ChunkResult::kNeedInput;
};

class RequestBodyDecoder {
 public:
  // A body of at most limit bytes (its framing not counted), with trailer
  // lines of at most trailer_limit bytes together, their line ends counted
  // and the final empty line not.
  explicit RequestBodyDecoder(uint64_t limit, uint64_t trailer_limit = UINT64_MAX)
      : limit_(limit), trailer_limit_(trailer_limit) {}

  // Takes input from in (length bytes) and gives body bytes into out (room
  // bytes; out may be null when room is 0). Once the body has ended or
  // failed, every further call takes nothing and gives the same result.
  ChunkStep feed(const char* in, size_t length, char* out, size_t room);

  ChunkState state() const { return state_; }
  // Body bytes given so far.
  uint64_t body_bytes() const { return total_; }

 private:
  ChunkStep fail(ChunkStep step, ChunkResult why);

  ChunkState state_ = ChunkState::kSizeFirst;
  ChunkResult failure_ = ChunkResult::kNeedInput;
  uint64_t limit_;
  uint64_t trailer_limit_;
  uint64_t trailer_ = 0;  // bytes of trailer lines so far
  uint64_t size_ = 0;   // the size being read
  uint64_t left_ = 0;   // bytes of the current chunk not given yet
  uint64_t total_ = 0;  // body bytes given
  size_t line_ = 0;     // bytes of the current size or trailer line
};

}  // namespace kv

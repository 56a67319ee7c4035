// The decoder of a chunked request body.
#include "transaction/request_body_decoder.h"

#include <cstring>

#include "transaction/request.h"

namespace kv {

namespace {

bool is_gap(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// One element of a coding list, blanks around it removed.
bool is_chunked(const std::string& s, size_t from, size_t to) {
  while (from < to && is_gap(s[from])) from++;
  while (to > from && is_gap(s[to - 1])) to--;
  static const char kWord[] = "chunked";
  // The whole element must match, so "chunked;q=1" is not "chunked". The length test also keeps
  // the indexing below inside the element.
  if (to - from != sizeof kWord - 1) return false;
  for (size_t i = 0; i < sizeof kWord - 1; i++)
    if (lower(s[from + i]) != kWord[i]) return false;
  return true;
}

bool is_blank_between(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (!is_gap(s[i])) return false;
  return true;
}

}  // namespace

// Joining the fields with ", " makes two fields read the same as one field with a list. The joined
// text is both what is parsed here and what the caller's message shows. find_field counts
// occurrences from 1, as 0 would ask for the last.
BodyCoding request_body_coding(const std::vector<HEADERLINE>& lines, std::string* named) {
  named->clear();
  int fields = 0;
  while (const char* v = find_field(lines, "Transfer-Encoding", fields + 1)) {
    if (fields++ > 0) *named += ", ";
    *named += v;
  }
  if (fields == 0) return BodyCoding::kNone;
  // The list's elements, empty ones (", ,") skipped as the list rule allows.
  int elements = 0;
  bool chunked = false;
  size_t from = 0;
  for (;;) {
    size_t to = named->find(',', from);
    if (to == std::string::npos) to = named->size();
    if (!is_blank_between(*named, from, to)) {
      elements++;
      chunked = is_chunked(*named, from, to);
    }
    if (to == named->size()) break;
    from = to + 1;
  }
  // The flag tells only of the last element, so the count is needed too: "gzip, chunked" ends with
  // it set but has two elements and gives kOther, while ", chunked" has one and gives kChunked. A
  // field with an empty value has none and gives kOther, not kNone.
  return elements == 1 && chunked ? BodyCoding::kChunked : BodyCoding::kOther;
}

bool chunk_failed(ChunkResult r) {
  return r != ChunkResult::kNeedInput && r != ChunkResult::kOutputFull && r != ChunkResult::kEnd;
}

// The step comes by value with its counts so far, so body bytes given before the fault are still
// reported. The byte at fault is not counted as taken. The stored reason lets later calls repeat
// the result.
ChunkStep RequestBodyDecoder::fail(ChunkStep step, ChunkResult why) {
  state_ = ChunkState::kFailed;
  failure_ = why;
  step.result = why;
  return step;
}

ChunkStep RequestBodyDecoder::feed(const char* in, size_t length, char* out, size_t room) {
  ChunkStep step;
  if (state_ == ChunkState::kEnd) {
    step.result = ChunkResult::kEnd;
    return step;
  }
  if (state_ == ChunkState::kFailed) return fail(step, failure_);
  // An alias, so each return below reports the input position without a separate assignment.
  size_t& i = step.taken;
  while (i < length) {
    if (state_ == ChunkState::kData) {
      // Tested before the copy, so a null out with room 0 never reaches memcpy. Framing bytes need
      // no room and are still taken when the output is full.
      if (step.produced == room) {
        step.result = ChunkResult::kOutputFull;
        return step;
      }
      // The least of chunk, input and room: with 10 bytes left, 4 arrived and room for 6, it
      // copies 4 and leaves 6 for the next call. It is at least 1 here, so the loop moves on.
      uint64_t n = left_;
      if (n > length - i) n = length - i;
      if (n > room - step.produced) n = room - step.produced;
      std::memcpy(out + step.produced, in + i, size_t(n));
      i += size_t(n);
      step.produced += size_t(n);
      left_ -= n;
      total_ += n;
      if (left_ == 0) state_ = ChunkState::kDataCR;
      continue;
    }
    const char c = in[i];
    const bool line_byte = state_ != ChunkState::kDataCR && state_ != ChunkState::kDataLF;
    // CR and LF are not counted, and the count lives across calls, so a line split over many feeds
    // meets the same limit.
    if (line_byte && c != '\r' && c != '\n' && ++line_ > kChunkLineMax)
      return fail(step, ChunkResult::kLineTooLong);
    switch (state_) {
      case ChunkState::kSizeFirst:
      case ChunkState::kSize: {
        const unsigned d = hex_digit_value(c);
        if (d <= 15) {
          // Keeps the next line from wrapping: the bound is 2^60 - 1, and 16 times that plus 15 is
          // exactly UINT64_MAX.
          if (size_ > (UINT64_MAX - 15) / 16) return fail(step, ChunkResult::kTooLarge);
          size_ = size_ * 16 + d;
          // The subtraction cannot wrap, since no chunk is accepted that would take total_ past
          // limit_. With a limit of 100 and 90 given, size A passes and F is refused before its
          // data is read.
          if (size_ > limit_ - total_) return fail(step, ChunkResult::kTooLarge);
          state_ = ChunkState::kSize;
        } else if (state_ == ChunkState::kSizeFirst) {
          return fail(step, ChunkResult::kBadSize);
        } else if (c == '\n') {
          return fail(step, ChunkResult::kBadLineEnd);
        } else if (c == '\r') {
          state_ = ChunkState::kSizeLineEnd;
        } else if (c == ';') {
          state_ = ChunkState::kExtension;
        } else if (is_gap(c)) {
          state_ = ChunkState::kSizeGap;
        } else {
          return fail(step, ChunkResult::kBadSize);
        }
        break;
      }
      case ChunkState::kSizeGap:
        if (c == '\r') {
          state_ = ChunkState::kSizeLineEnd;
        } else if (c == ';') {
          state_ = ChunkState::kExtension;
        } else if (c == '\n') {
          return fail(step, ChunkResult::kBadLineEnd);
        } else if (!is_gap(c)) {
          return fail(step, ChunkResult::kBadSize);
        }
        break;
      case ChunkState::kExtension:
        if (c == '\r') state_ = ChunkState::kSizeLineEnd;
        if (c == '\n') return fail(step, ChunkResult::kBadLineEnd);
        break;
      case ChunkState::kSizeLineEnd:
        if (c != '\n') return fail(step, ChunkResult::kBadLineEnd);
        line_ = 0;
        // The size moves to left_ and is cleared for the next chunk's digits. Size 0 marks the
        // last chunk.
        left_ = size_;
        size_ = 0;
        state_ = left_ == 0 ? ChunkState::kTrailerStart : ChunkState::kData;
        break;
      case ChunkState::kDataCR:
        if (c != '\r') return fail(step, ChunkResult::kNoCrlfAfterData);
        state_ = ChunkState::kDataLF;
        break;
      case ChunkState::kDataLF:
        if (c != '\n') return fail(step, ChunkResult::kNoCrlfAfterData);
        line_ = 0;
        state_ = ChunkState::kSizeFirst;
        break;
      case ChunkState::kTrailerStart:
      case ChunkState::kTrailer:
        if (c == '\n') return fail(step, ChunkResult::kBadLineEnd);
        // Trailer lines are header lines: together they are held to what
        // the header left of its limit (the CR of the final line is not one).
        if ((state_ == ChunkState::kTrailer || c != '\r') && ++trailer_ > trailer_limit_)
          return fail(step, ChunkResult::kTrailerTooLarge);
        if (c == '\r') {
          state_ = state_ == ChunkState::kTrailerStart ? ChunkState::kEndLF : ChunkState::kTrailerLF;
        } else {
          state_ = ChunkState::kTrailer;
        }
        break;
      case ChunkState::kTrailerLF:
        if (c != '\n') return fail(step, ChunkResult::kBadLineEnd);
        // Line ends count here, so "X: 1" with its CR LF uses 6 bytes. Only line_ restarts below;
        // trailer_ runs on over all the trailer lines.
        if (++trailer_ > trailer_limit_) return fail(step, ChunkResult::kTrailerTooLarge);
        line_ = 0;
        state_ = ChunkState::kTrailerStart;
        break;
      case ChunkState::kEndLF:
        if (c != '\n') return fail(step, ChunkResult::kBadLineEnd);
        // This return skips the increment at the loop's end, so the final LF is taken here;
        // otherwise it would be left in front of the next request.
        i++;
        state_ = ChunkState::kEnd;
        step.result = ChunkResult::kEnd;
        return step;
      case ChunkState::kData:
      case ChunkState::kEnd:
      case ChunkState::kFailed:
        break;  // handled above
    }
    i++;
  }
  // Input ran out. If room ran out at the same byte inside a chunk, the caller hears kOutputFull;
  // if that byte ended the chunk, the state is kDataCR and the answer is kNeedInput.
  step.result = state_ == ChunkState::kData && step.produced == room && left_ > 0
                    ? ChunkResult::kOutputFull
                    : ChunkResult::kNeedInput;
  return step;
}

}  // namespace kv

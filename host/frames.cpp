/*
 * Turns a child's stdout bytes into checked frames and builds such bytes in the other direction.
 * parse_frame decodes one frame from a buffer without consuming it; read_frame calls it on the
 * unread bytes held by Proc, takes them once a frame is complete, and otherwise reads more until a
 * deadline. A decoding fault is stored in Proc and ends the stream for later calls too. wait_event
 * and read_to_eof loop over read_frame, giving each call what remains of one overall time limit.
 */
#include "frames.h"

#include <bit>
#include <set>
#include <stdexcept>
#include <utility>

#include "util.h"

namespace host {

using detail::deadline_in;
using detail::excerpt;
using detail::hex_bytes;
using detail::le32;
using detail::ms_left;
using detail::put_le32;

namespace {

std::string at(uint64_t offset) { return "stream offset " + std::to_string(offset) + ": "; }

// Checks one status text; on failure says why.
bool check_event_text(std::string_view t, std::string& why) {
  // Member order has to be tested on the raw text, because nlohmann::json sorts object keys and
  // the parsed value no longer shows which came first.
  static constexpr std::string_view prefix = R"({"ev":)";
  if (!t.starts_with(prefix)) {
    why = "status text is not an object whose first member is \"ev\"";
    return false;
  }
  // Compact means no whitespace at all outside strings (inside them, raw
  // control characters are invalid JSON anyway).
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\0') {
      why = "status text has a NUL byte at " + std::to_string(i);
      return false;
    }
    if (in_string) {
      // Skip the escaped character so that \" does not end the string; otherwise the space in "a\"
      // b" would count as outside.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      why = "status text is not compact: whitespace outside strings at " + std::to_string(i);
      return false;
    }
  }
  // Strict parse (rejects invalid UTF-8, bad escapes, lone surrogates, trailing
  // bytes), also refusing a member name used twice in one object.
  std::vector<std::set<std::string>> names;
  std::string duplicate;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // One set per open object, innermost last. Arrays push nothing, so a key belongs to the set on
    // top, and an "ev" in a nested object does not clash with the outer one.
    if (ev == E::object_start) {
      names.emplace_back();
    } else if (ev == E::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (ev == E::key && !names.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!names.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  nlohmann::json j;
  try {
    // The flags ask for exceptions on errors and for comments to be treated as errors.
    j = nlohmann::json::parse(t.begin(), t.end(), cb, true, false);
  } catch (const std::exception& e) {
    why = std::string("status text is not valid JSON: ") + e.what();
    return false;
  }
  // Reported after the parse, so malformed JSON is named first even if a duplicate came before the
  // error.
  if (!duplicate.empty()) {
    why = "status text has a duplicate member \"" + excerpt(duplicate, 40) + "\"";
    return false;
  }
  if (!j.is_object()) {
    why = "status text is not an object whose first member is \"ev\"";
    return false;
  }
  auto it = j.find("ev");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    why = "status \"ev\" is not a non-empty string";
    return false;
  }
  return true;
}

}  // namespace

// ---- Frames -----------------------------------------------------------------

const char* to_string(Read r) {
  switch (r) {
    case Read::frame: return "frame";
    case Read::timeout: return "timeout";
    case Read::eof: return "eof";
    case Read::fault: return "fault";
  }
  return "?";
}

// Checks follow byte order, and each runs as soon as its bytes are present, so a wrong marker is a
// fault with one byte in hand. f is left untouched until the whole payload is there, and used
// stays 0 unless a frame is returned.
Parse parse_frame(std::span<const uint8_t> d, Frame& f, size_t& used, std::string& fault, uint64_t offset) {
  used = 0;
  if (d.empty()) return Parse::need_more;
  if (d[0] != k_marker) {
    fault = at(offset) + "bad marker (want a5); bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  if (d.size() < 2) return Parse::need_more;
  const uint8_t kind = d[1];
  if (kind != k_kind_status && kind != k_kind_audio) {
    fault = at(offset) + "unknown frame kind; bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  if (d.size() < k_header_bytes) return Parse::need_more;
  const uint32_t len = le32(d.data() + 2);
  if (kind == k_kind_audio) {
    // The minimum is tested first so that len - 4 cannot wrap. L=6 fails it, L=9 leaves 5 bytes,
    // which is no multiple of 4, and L=16392 (4097 samples) exceeds 16388.
    if (len < k_min_audio_length || len > k_max_audio_length || (len - 4) % 4 != 0) {
      fault = at(offset) + "audio length " + std::to_string(len) +
              " is not a generation plus 1..4096 whole samples; bytes: " + hex_bytes(d, 16);
      return Parse::fault;
    }
  } else if (len == 0 || len > k_max_status_length) {
    fault = at(offset) + "status length " + std::to_string(len) + " out of range 1.." +
            std::to_string(k_max_status_length) + "; bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  // At least six bytes are present here, so the subtraction cannot wrap. With L=5 and 10 bytes, 4
  // < 5 asks for more.
  if (d.size() - k_header_bytes < len) return Parse::need_more;

  const uint8_t* payload = d.data() + k_header_bytes;
  // Both payload fields are cleared first because callers reuse one Frame, and a status frame must
  // not keep samples from an earlier audio frame.
  f.kind = kind;
  f.length = len;
  f.gen = 0;
  f.text.clear();
  f.samples.clear();
  if (kind == k_kind_status) {
    f.text.assign(reinterpret_cast<const char*>(payload), len);
    std::string why;
    if (!check_event_text(f.text, why)) {
      fault = at(offset) + why + "; text: " + excerpt(f.text);
      return Parse::fault;
    }
  } else {
    // The bit pattern is reinterpreted as signed: FF FF FF FF gives -1.
    f.gen = static_cast<int32_t>(le32(payload));
    // The length check limits this to 1..4096; L=32 gives 7 samples.
    const uint32_t n = (len - 4) / 4;
    f.samples.resize(n);
    for (uint32_t i = 0; i < n; ++i) f.samples[i] = std::bit_cast<float>(le32(payload + 4 + 4 * i));
  }
  used = k_header_bytes + len;
  return Parse::frame;
}

// The text is not checked, so invalid events can be encoded too.
std::string encode_status(std::string_view json_text) {
  std::string s;
  s.push_back(static_cast<char>(k_marker));
  s.push_back(static_cast<char>(k_kind_status));
  put_le32(s, static_cast<uint32_t>(json_text.size()));
  s.append(json_text);
  return s;
}

// The length covers the generation as well: three samples give L=16 and 22 bytes in total. An
// empty span gives L=4, which parse_frame refuses.
std::string encode_audio(int32_t gen, std::span<const float> samples) {
  std::string s;
  s.push_back(static_cast<char>(k_marker));
  s.push_back(static_cast<char>(k_kind_audio));
  put_le32(s, static_cast<uint32_t>(4 + 4 * samples.size()));
  put_le32(s, static_cast<uint32_t>(gen));
  for (float v : samples) put_le32(s, std::bit_cast<uint32_t>(v));
  return s;
}

// Parses before it reads, so a frame already buffered is returned even with a zero timeout.
Read read_frame(Proc& p, Frame& f, int timeout_ms, std::string* fault) {
  auto report = [&](Read r) {
    if (r == Read::fault) {
      p.set_last_error(p.fault());
      if (fault) *fault = p.fault();
    }
    return r;
  };
  if (!p.fault().empty()) return report(Read::fault);
  auto deadline = deadline_in(timeout_ms);
  // Guarantees one read attempt before giving up, even when timeout_ms is 0.
  bool polled = false;
  for (;;) {
    size_t used = 0;
    std::string why;
    switch (parse_frame(p.unread(), f, used, why, p.taken())) {
      case Parse::frame:
        // Bytes leave the buffer only with a complete frame. A partial one stays for the next
        // call, which parses it again from its marker.
        p.take(used);
        return Read::frame;
      case Parse::fault:
        p.set_fault(why);
        return report(Read::fault);
      case Parse::need_more:
        break;
    }
    // Reached when the buffer holds no complete frame, so frames that arrived before end of file
    // have already been handed out.
    if (p.stdout_ended()) {
      if (p.unread().empty()) return Read::eof;
      p.set_fault(at(p.taken()) + "stream ends inside a frame (" + std::to_string(p.unread().size()) +
                  " bytes of it); bytes: " + hex_bytes(p.unread(), 16));
      return report(Read::fault);
    }
    int left = ms_left(deadline);
    if (left == 0 && polled) {
      p.set_last_error("timeout reading a frame");
      return Read::timeout;
    }
    // The outcome shows up in the next round, through the unread bytes or stdout_ended().
    p.read_more(left);
    polled = true;
  }
}

nlohmann::json event(const Frame& f) {
  if (!f.is_status()) throw std::invalid_argument("event() of a frame that is not a status frame");
  return nlohmann::json::parse(f.text);
}

std::string describe(const Frame& f) {
  if (f.is_status()) return "S " + excerpt(f.text, 300);
  if (f.is_audio()) return "A gen=" + std::to_string(f.gen) + " n=" + std::to_string(f.samples.size());
  return "? kind=" + std::to_string(f.kind);
}

bool wait_event(Proc& p, const std::string& ev, nlohmann::json& out, int timeout_ms, std::vector<Frame>* seen) {
  auto deadline = deadline_in(timeout_ms);
  // The first round runs even with no time left, so a zero timeout can still match a buffered
  // frame.
  for (bool first = true;; first = false) {
    int left = ms_left(deadline);
    if (left == 0 && !first) {
      p.set_last_error("timeout waiting for event \"" + ev + "\"");
      return false;
    }
    Frame f;
    switch (read_frame(p, f, left)) {
      case Read::frame: {
        bool match = false;
        nlohmann::json e;
        if (f.is_status()) {
          e = event(f);
          match = e["ev"] == ev;
        }
        // Moves f away, so the event must be extracted before this. Pushing before the return puts
        // the matching frame in seen.
        if (seen) seen->push_back(std::move(f));
        if (match) {
          out = std::move(e);
          return true;
        }
        break;
      }
      case Read::timeout:
        p.set_last_error("timeout waiting for event \"" + ev + "\"");
        return false;
      case Read::eof:
        p.set_last_error("end of stream before event \"" + ev + "\"");
        return false;
      // read_frame has already put the fault text in last_error.
      case Read::fault:
        return false;
    }
  }
}

bool read_to_eof(Proc& p, std::vector<Frame>& frames, int timeout_ms, std::string* fault) {
  auto deadline = deadline_in(timeout_ms);
  for (bool first = true;; first = false) {
    int left = ms_left(deadline);
    // Stands when the time is used up and the read is skipped; frames still buffered then are not
    // drained.
    Read r = Read::timeout;
    Frame f;
    if (left > 0 || first) r = read_frame(p, f, left);
    switch (r) {
      case Read::frame:
        // Frames collected before a timeout or fault stay in the caller's vector.
        frames.push_back(std::move(f));
        break;
      case Read::eof:
        return true;
      case Read::timeout:
        p.set_last_error("timeout before end of stream");
        if (fault) *fault = p.last_error();
        return false;
      case Read::fault:
        if (fault) *fault = p.fault();
        return false;
    }
  }
}

// An absent gen selects all audio frames; -1 is an ordinary generation, not a wildcard.
std::vector<float> collect_audio(const std::vector<Frame>& frames, std::optional<int32_t> gen) {
  std::vector<float> out;
  for (const auto& f : frames)
    if (f.is_audio() && (!gen || f.gen == *gen)) out.insert(out.end(), f.samples.begin(), f.samples.end());
  return out;
}

}  // namespace host

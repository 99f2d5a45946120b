#ifndef TESTING_INPUT_SEARCH_H_
#define TESTING_INPUT_SEARCH_H_

// A seeded search over the inputs of a reader of outside bytes: start from
// valid inputs, change them at random (flipped bits and bytes, size and
// count fields set to edge values, two fields set together so that their
// product crosses the edges, tokens of the reader's format put in, decimal
// numbers set to the edges of the widths that hold them, growth up to the
// size a header declares or a cut just short of it, cuts, repeated, dropped and swapped pieces), run
// the reader in-process, now and then with a file write or read failing in
// the middle of the call, and check an invariant that does not depend on
// knowing the answer. A test that can find the input's text fields (names in
// an archive's table), size fields and totals (a field that declares the sum
// of others) has the search edit those with the frame around them kept true,
// give one text another's spelled otherwise, and move a total and its parts
// apart.
//
// The test command runs the seeds of the search's corpus and then the count
// a test gives (a fifth of it under qemu-user) from its fixed base; exploring
// (tools/search.sh) starts from a new base seed, printed (testing/
// search_seed.h). Input i of a run has seed base + i. A failure prints its
// seed, and QV_SEARCH_SEED=<seed> QV_SEARCH_INPUTS=1 runs that one input
// again; QV_SEARCH_SEED=<base> replays a whole run; QV_SEARCH_INPUTS runs
// more.
//
//   qvtest::InputSearch search("bmp-to-jpeg", 400, "bmp-to-jpeg", 4001);
//   search.AddTokens({...});  // the format's own words, for this reader
//   search.Run(seeds, [&](const std::string& input, std::string& why) {
//     ... run the reader; return false (and say why) when the invariant broke;
//   });
//
// Each input's run is held to a time bound, and to a memory bound that grows
// with the input's size, on what the reader asked for (testing/
// resource_meter.h): the largest single block it asked for, granted or not,
// and the most it held at once, reserved address space included; the peak
// working set is held to the same bound where the asks cannot be seen (see
// ResourceMeter::Active). A search given a disk bound holds the bytes the
// call wrote to disk files (and the sizes it set files to) to it as well.
//
// An injected failure can land past all the call does (a room past every
// byte written, a move after more files than it puts in place) and fail
// nothing: a failing input's report says whether its failure fired, and the
// run's last line how many of those drawn fired.
//
// What to replay survives a crash or a hang: before each input its seed and
// index are written to <test program's folder>\search_inputs\<reader>.running
// (the search prints that path when it starts, and removes the file when it
// ends); an access violation, stack overflow or other fault inside the
// reader prints the seed at once. A failing or faulting input is kept as
// search_inputs\<reader>-seed-<seed>.bin, and its path printed.

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include <gtest/gtest.h>

#include "testing/failing_commits.h"
#include "testing/failing_reads.h"
#include "testing/failing_writes.h"
#include "testing/resource_meter.h"
#include "testing/search_seed.h"
#include "testing/test_env.h"

namespace qvtest {

// Dictionaries of the formats the readers share, for InputSearch::AddTokens.
namespace search_tokens {

// Pieces of paths that lead out of a folder or name something other than a
// file: parents, long-path and device prefixes, streams, reserved names.
inline std::vector<std::string> Path() {
  return {"..\\", "../", "..", "\\\\?\\", "\\\\.\\", "\\\\?\\UNC\\", "\\\\host\\share\\", "C:",
          "C:\\", "\\", "/", ":", "::$DATA", ":stream", "CON", "NUL", "AUX", "COM1", "LPT1",
          "CONIN$", "con.txt", ".", " ", "*", "?", "%TEMP%", "~1", std::string("\0", 1)};
}

// Fields and values that frame an HTTP body, each as a line of its own, and
// the pieces lines are made of.
inline std::vector<std::string> HttpFraming() {
  return {"Transfer-Encoding: chunked\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 100\r\n",
          "\r\nTransfer-Encoding: chunked", "\r\nTransfer-Encoding: identity",
          "\r\nContent-Encoding: gzip", "\r\nContent-Encoding: identity",
          "\r\nContent-Length: 100", "\r\nContent-Length: 0", "\r\nContent-Length: 4294967396",
          "\r\nContent-Length: 18446744073709551716", "\r\nContent-Length: -1",
          "\r\nContent-Range: bytes 0-18446744073709551615/300000", "\r\nContent-Type: multipart/form-data; boundary=",
          ", chunked", "identity, chunked", "gzip, identity", "100, 100", "\r\n", "\n", "\r",
          " ", "\t", ":", "\r\n\r\n", "CHUNKED", "0\r\n\r\n", "ffffffff\r\n", "--", ";",
          std::string("\0", 1)};
}

// XML's own punctuation, references (some past every character), sections.
inline std::vector<std::string> Xml() {
  return {"<", ">", "/>", "</", "=\"", "\"", "'", "&amp;", "&lt;", "&#", "&#x", ";",
          "&#4294967361;", "&#x100000041;", "&#0;", "&#x110000;", "&#18446744073709551681;",
          "<![CDATA[", "]]>", "<!--", "-->", "<?", "?>", "<!DOCTYPE a>", "<a>", "</a>",
          " b=\"1\"", "\xEF\xBB\xBF", std::string("\0", 1)};
}

// JSON's own punctuation, escapes and words.
inline std::vector<std::string> Json() {
  return {"{", "}", "[", "]", ",", ":", "\"", "\\u", "\\uD800", "\\uDC00", "\\\\", "null",
          "true", "false", "-", ".", "e", "E+", "/*", "*/", "//", "\"k\":", "{\"a\":1,\"a\":2}",
          "[[[[[[[[", "]]]]]]]]", "\xEF\xBB\xBF", std::string("\0", 1)};
}

}  // namespace search_tokens

class InputSearch {
 public:
  // `inputs` run from `fixed_base` in the test command, after the seeds
  // of the corpus `corpus` (testing/search_seed.h; "" for the harness's own
  // checks); the environment's QV_SEARCH_INPUTS overrides the count.
  InputSearch(std::string reader, unsigned inputs, const std::string& corpus, uint64_t fixed_base)
      : reader_(std::move(reader)),
        seeds_(corpus, "QV_SEARCH_SEED", fixed_base, InputsToRun(inputs), "inputs") {}

  // Input i of this run has seed FirstSeed() + i (after the corpus).
  uint64_t FirstSeed() const { return seeds_.Base(); }

  // The bounds every input is held to: its run's time (the processor time
  // the process spent on it, and four times that in time passed), and
  // memory (what the reader asked for and held, see above), `fixed` bytes
  // and `per_byte` for each byte of the input.
  void SetTimeBound(unsigned milliseconds) { time_bound_ms_ = milliseconds; }
  void SetMemoryBound(uint64_t fixed, uint64_t per_byte) {
    memory_fixed_ = fixed;
    memory_per_byte_ = per_byte;
  }
  // Bytes the call may write to disk files, for readers that write (archives,
  // downloads): `fixed` and `per_byte` for each byte of the input. None by
  // default.
  void SetDiskBound(uint64_t fixed, uint64_t per_byte) {
    disk_bounded_ = true;
    disk_fixed_ = fixed;
    disk_per_byte_ = per_byte;
  }
  // The same from a model of the input (the sizes it declares, read by the
  // test's own reader rather than the code under test).
  void SetDiskBound(std::function<uint64_t(const std::string& input)> bound) {
    disk_bounded_ = true;
    disk_model_ = std::move(bound);
  }
  // Whether the values written into fields are big-endian (JPEG, PNG) or
  // little-endian (BMP, PE); the other order is tried now and then as well.
  void SetBigEndian(bool big) { big_endian_ = big; }

  // The reader's dictionary: pieces of its format (names, separators, path
  // pieces, framing fields), put in at random places and at the boundaries
  // of the input's own pieces, or in place of a piece.
  void AddTokens(const std::vector<std::string>& tokens) {
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
  }

  // A numeric field of the input: where it is, how wide (1, 2, 4 or 8
  // bytes) and in which byte order.
  struct Field {
    size_t offset;
    size_t width;
    bool big;
  };
  // Fields whose product sizes something (width and height, count and size):
  // `locate` names such pairs in an input, and the search sets both of a
  // pair together so that their product lands on and past 2^24 .. 2^40,
  // across the caps and 2^32.
  void SetFieldPairs(std::function<std::vector<std::pair<Field, Field>>(const std::string&)> locate) {
    pairs_ = std::move(locate);
  }
  // The size the input's own header says it has (or says its body has):
  // an input is now and then grown up to it, to at most `cap` bytes, so that
  // what a reader does once the body really is that long is reached, or cut
  // to a few bytes short of it, where a check of the last field is missed.
  void SetDeclaredSize(std::function<uint64_t(const std::string&)> declared, size_t cap) {
    declared_ = std::move(declared);
    growth_cap_ = cap;
  }
  // A text field of the input (a name, a path) held in `unit` bytes per
  // character (1, or 2 for UTF-16LE), and the numeric fields that move with
  // its size: the length fields that count it (its own, those of what holds
  // it) and the offsets that point behind it. Fields are named where they
  // are in the unchanged input. A text in a slot of fixed width, ended by a
  // zero character (a table of fixed records), gives the slot's bytes as
  // `slot` (0 for a text whose size is framed): an edit is written into the
  // slot, padded with zeros or cut at its end, and nothing moves.
  struct TextField {
    size_t offset;
    size_t size;
    unsigned unit;
    std::vector<Field> moved;
    size_t slot;
  };
  // `locate` names the input's text fields; the search puts the tokens of
  // its dictionary (coded as the field is) in place of a whole text, before,
  // after or inside it, and adds the change of size to every moved field, so
  // that an edit lands in the text rather than breaking what frames it. Where
  // an input has several texts, one is now and then set to what another
  // says, spelled otherwise (RespelledPath): two names that differ only in
  // case, or by a trailing dot or blank (on the name or on a folder in it),
  // a ".\" or a separator, which a file system may take for one.
  void SetTextFields(std::function<std::vector<TextField>(const std::string&)> locate) {
    texts_ = std::move(locate);
  }
  // A field that declares the sum of others (the raw size of a solid block
  // and the sizes of the files cut from it): `locate` names each such total
  // with its parts, and the search moves the total alone (the parts no
  // longer add up to it, so the data ends before or after it), a part with
  // the total (the sum kept true, the data not), or a part alone or against
  // another (the total kept, the cut between the parts moved). Such a total
  // is one field among many, and the data behind it has to stay whole for a
  // reader to get that far: a search given totals spends one change in four
  // on them.
  struct Total {
    Field total;
    std::vector<Field> parts;
  };
  void SetTotals(std::function<std::vector<Total>(const std::string&)> locate) {
    totals_ = std::move(locate);
  }
  // Fields that declare a size or a count the rest of the input is read by
  // (a length, a raw size): the search sets one just under or past its own
  // value (one less or more, half, double, none) or to an edge value.
  void SetSizeFields(std::function<std::vector<Field>(const std::string&)> locate) {
    sizes_ = std::move(locate);
  }
  // Edits only a reader of the format can make: several fields of one
  // record set together so that they agree with each other and point where
  // the reader is least careful (a record's start, size and offset moved
  // as one, so that a value lands inside it and past 2^31 once added up), a
  // count raised with the bytes it declares. `edit` changes the input in
  // place and says whether it could; the search spends one change in
  // `one_in` on it.
  void SetFormatEdits(std::function<bool(std::string&, std::mt19937_64&)> edit,
                      unsigned one_in = 2) {
    format_edit_ = std::move(edit);
    format_one_in_ = one_in < 1 ? 1 : one_in;
  }

  // Now and then a write through ZNFile fails part-way (a full disk, or a
  // short write reported as done), a read fails part-way or a file seems to
  // end early, during the call.
  // InjectedFailure() names the one the running input has ("" for none).
  // `one_in` says how often: on one input in that many. Given
  // `commit_folder`, a quarter of those failures are instead the move that
  // puts a staged file in place under that folder (testing/
  // failing_commits.h), failing from the first such move or after a few
  // have gone through: a reader that stages several files and puts them in
  // place together meets a commit that fails part-way.
  void InjectFileFailures(bool inject, unsigned one_in = 4,
                          const std::wstring& commit_folder = std::wstring()) {
    inject_failures_ = inject;
    failure_one_in_ = one_in < 1 ? 1 : one_in;
    commit_folder_ = commit_folder;
  }
  // For writers that reach the disk by other ways than ZNFile (C streams):
  // now and then writes to files under `folder` fail part-way, by any
  // module, as a full disk does or as a short write that reports success
  // with fewer bytes (testing/resource_meter.h), or the commit of a staged
  // write there fails at its flush or its move (testing/failing_commits.h);
  // `one_in` as above. Not with InjectFileFailures too: one failure at a
  // time.
  void InjectDiskFailures(const std::wstring& folder, unsigned one_in = 4) {
    failing_folder_ = folder;
    failure_one_in_ = one_in < 1 ? 1 : one_in;
  }
  const std::string& InjectedFailure() const { return injected_; }
  // Of the inputs run so far, how many had a failure drawn, and on how many
  // it fired: met a write, read, flush or move it fails. One drawn past all
  // that the call does (a room past everything written, a move after more
  // files than the call puts in place) fails nothing, and the input ran as
  // one without it.
  unsigned FailuresDrawn() const { return failures_drawn_; }
  unsigned FailuresFired() const { return failures_fired_; }

  // Runs the search; `check` returns false and fills `why` when the
  // invariant broke. Returns how many inputs ran.
  unsigned Run(const std::vector<std::string>& seeds,
               const std::function<bool(const std::string& input, std::string& why)>& check) {
    if (seeds.empty()) {
      ADD_FAILURE() << reader_ << ": no valid input to start from";
      return 0;
    }
    unsigned ran = 0;
    Journal journal(*this);
    ResourceMeter meter;
    for (const uint64_t seed : seeds_) {
      const unsigned i = ran;
      std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
      const std::string input = Mutate(seeds[random() % seeds.size()], seeds, random);
      journal.Begin(seed, i, input);
      PROCESS_MEMORY_COUNTERS before = {}, after = {};
      GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
      std::string why;
      bool held = false;
      bool fired = false;
      ULONGLONG took = 0;
      ULONGLONG worked = 0;
      {
        const auto failure = InjectFailure(input, random, meter);
        meter.Reset();
        const ULONGLONG start = GetTickCount64();
        const ULONGLONG start_work = ProcessorMs();
        held = check(input, why);
        took = GetTickCount64() - start;
        worked = ProcessorMs() - start_work;
        fired = failure.Fired(meter);
        meter.ClearDiskFailure();
      }
      if (!injected_.empty()) {
        ++failures_drawn_;
        if (fired) ++failures_fired_;
      }
      journal.End();
      GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
      ++ran;
      const uint64_t grew = after.PeakWorkingSetSize > before.PeakWorkingSetSize
                                ? after.PeakWorkingSetSize - before.PeakWorkingSetSize
                                : 0;
      const uint64_t memory_bound = memory_fixed_ + memory_per_byte_ * input.size();
      const uint64_t disk_bound =
          disk_model_ ? disk_model_(input) : disk_fixed_ + disk_per_byte_ * input.size();
      std::string broke;
      if (!held) {
        broke = why;
      } else if (worked > time_bound_ms_) {
        broke = "took " + std::to_string(worked) + " ms of processor time (" +
                std::to_string(took) + " ms in all)";
      } else if (took > uint64_t{kWaitFactor} * time_bound_ms_) {
        broke = "took " + std::to_string(took) + " ms";
      } else if (meter.Largest() > memory_bound) {
        broke = "asked for a block of " + std::to_string(meter.Largest()) + " bytes at once";
      } else if (meter.PeakHeld() > memory_bound) {
        broke = "held " + std::to_string(meter.PeakHeld()) + " bytes more at once";
      } else if (grew > memory_bound) {
        broke = "the peak working set grew by " + std::to_string(grew) + " bytes";
      } else if (disk_bounded_ && meter.Written() > disk_bound) {
        broke = "wrote " + std::to_string(meter.Written()) + " bytes to disk";
      }
      if (!broke.empty()) {
        ADD_FAILURE() << reader_ << ": input of seed " << seed << " (" << input.size()
                      << " bytes; QV_SEARCH_SEED=" << seed << " QV_SEARCH_INPUTS=1 runs it again"
                      << (injected_.empty() ? std::string()
                          : fired ? "; injected and fired: " + injected_
                                  : "; injected, did not fire: " + injected_)
                      << "): " << broke << "\n  kept as " << Narrow(KeepInput(seed, input))
                      << "\n  input: " << Printable(input);
        injected_.clear();
        return ran;
      }
      injected_.clear();
    }
    const std::string report = reader_ + ": " + std::to_string(ran) + " inputs searched (seeds " +
                               std::to_string(seeds_.Base()) + ".." +
                               std::to_string(seeds_.Base() + seeds_.Count() - 1) +
                               (seeds_.Corpus().empty()
                                    ? std::string()
                                    : " and " + std::to_string(seeds_.Corpus().size()) +
                                          " of the corpus") +
                               ")" +
                               (meter.Active() ? "" : "; asks for memory unseen here") +
                               (failures_drawn_ == 0 ? std::string()
                                                     : "; injected failures: " +
                                                           std::to_string(failures_fired_) +
                                                           " fired of " +
                                                           std::to_string(failures_drawn_) +
                                                           " drawn") +
                               "\n";
    std::fputs(report.c_str(), stdout);
    return ran;
  }

  // One to four changes of `input`; `seeds` lends pieces to splice in.
  std::string Mutate(const std::string& input, const std::vector<std::string>& seeds,
                     std::mt19937_64& random) const {
    std::string out = input;
    const unsigned changes = 1 + static_cast<unsigned>(random() % 4);
    for (unsigned n = 0; n < changes; ++n) {
      const auto at = [&](size_t size) -> size_t { return size == 0 ? 0 : static_cast<size_t>(random() % size); };
      if (format_edit_ && random() % format_one_in_ == 0 && format_edit_(out, random)) continue;
      if (totals_ && random() % 4 == 0 && MoveTotal(out, random)) continue;
      unsigned kind = static_cast<unsigned>(random() % 17);
      // Edits the reader was not given the means for fall back to the rest.
      // A reader given a dictionary has its tokens put in twice as often; one
      // given none but fields that size things together, those fields; one
      // that names its text fields has them put there twice as often; one
      // that names its size fields and declares no size of its own, those
      // fields set in place of the growth.
      if (kind == 13 && !tokens_.empty()) {
        kind = 10;
      } else if (kind == 13 && pairs_) {
        kind = 11;
      }
      if (kind == 12 && !declared_ && sizes_) kind = 15;
      if (kind == 16) kind = 14;
      if ((kind == 10 && tokens_.empty()) || (kind == 11 && !pairs_) ||
          (kind == 12 && !declared_) || (kind == 14 && (!texts_ || tokens_.empty())) ||
          (kind == 15 && !sizes_)) {
        kind = static_cast<unsigned>(random() % 10);
      }
      switch (kind) {
        case 0:  // a bit
          if (!out.empty()) out[at(out.size())] ^= static_cast<char>(1u << (random() % 8));
          break;
        case 1:  // a byte
          if (!out.empty()) out[at(out.size())] = static_cast<char>(random());
          break;
        case 2:
        case 3: {  // a field of 2, 4 or 8 bytes set to an edge value
          static const uint64_t kEdges[] = {0,           1,           2,
                                            0x7F,        0x80,        0xFF,
                                            0x7FFF,      0x8000,      0xFFFF,
                                            0x10000,     0x7FFFFFFF,  0x80000000,
                                            0xFFFFFFFF,  0x100000000, 0x20000000000000,
                                            0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                                            0xFFFFFFFFFFFFFFFF};
          const size_t width = size_t{2} << (random() % 3);
          if (out.size() < width) break;
          const size_t offset = at(out.size() - width + 1);
          const uint64_t value = kEdges[random() % (sizeof(kEdges) / sizeof(kEdges[0]))];
          const bool big = (random() % 8 == 0) ? !big_endian_ : big_endian_;
          SetField(out, Field{offset, width, big}, value);
          break;
        }
        case 4:  // cut
          out.resize(at(out.size() + 1));
          break;
        case 5: {  // a piece repeated in place
          if (out.empty()) break;
          const size_t from = at(out.size());
          const size_t size = 1 + at(std::min<size_t>(out.size() - from, 256));
          out.insert(from, out.substr(from, size));
          break;
        }
        case 6: {  // a piece dropped
          if (out.empty()) break;
          const size_t from = at(out.size());
          out.erase(from, 1 + at(std::min<size_t>(out.size() - from, 64)));
          break;
        }
        case 7: {  // two pieces swapped
          if (out.size() < 4) break;
          const size_t size = 1 + at(std::min<size_t>(out.size() / 2, 64));
          const size_t a = at(out.size() - size + 1);
          const size_t b = at(out.size() - size + 1);
          const std::string first = out.substr(a, size);
          out.replace(a, size, out.substr(b, size));
          out.replace(b, size, first);
          break;
        }
        case 8: {  // a piece of another valid input spliced in
          const std::string& other = seeds[random() % seeds.size()];
          if (other.empty()) break;
          const size_t from = at(other.size());
          const size_t size = 1 + at(std::min<size_t>(other.size() - from, 128));
          out.insert(at(out.size() + 1), other.substr(from, size));
          break;
        }
        case 9: {  // a decimal number in the text set to an edge value
          const size_t from = out.find_first_of("0123456789", at(out.size()));
          if (from == std::string::npos) break;
          const size_t end = out.find_first_not_of("0123456789", from);
          out.replace(from, (end == std::string::npos ? out.size() : end) - from,
                      EdgeNumber(random));
          break;
        }
        case 10: {  // a token of the format, at a boundary or anywhere, or instead of a piece
          const std::string& token = tokens_[random() % tokens_.size()];
          size_t where = at(out.size() + 1);
          if (random() % 4 == 0) {  // a line of its own, where the input has lines
            const size_t line = out.find('\n', where);
            where = line == std::string::npos ? out.size() : line + 1;
          } else if (random() % 2 == 0) {
            const size_t boundary = out.find_first_of("\n<>{}[],:;=\"\\/ ", where);
            where = boundary == std::string::npos ? out.size() : boundary + 1;
          }
          const unsigned repeat = random() % 4 == 0 ? 2 + static_cast<unsigned>(random() % 3) : 1;
          std::string piece;
          for (unsigned r = 0; r < repeat; ++r) piece += token;
          if (random() % 3 == 0 && where < out.size()) {
            out.replace(where, std::min(out.size() - where, 1 + at(token.size() + 8)), piece);
          } else {
            out.insert(where, piece);
          }
          break;
        }
        case 11: {  // two fields set together: their product on and past an edge
          const auto pairs = pairs_(out);
          if (pairs.empty()) break;
          const auto& pair = pairs[random() % pairs.size()];
          if (pair.first.offset + pair.first.width > out.size() ||
              pair.second.offset + pair.second.width > out.size()) {
            break;
          }
          const unsigned first_bits = static_cast<unsigned>(8 * pair.first.width);
          const unsigned second_bits = static_cast<unsigned>(8 * pair.second.width);
          // 2^24 .. 2^40: 16 and 64 MiB caps, 2^31 and 2^32 among them.
          const unsigned product = 24 + static_cast<unsigned>(random() % 17);
          const unsigned low = product > second_bits ? product - second_bits : 0;
          const unsigned high = std::min(first_bits, product);
          if (low > high) break;
          const unsigned split = low + static_cast<unsigned>(random() % (high - low + 1));
          const auto around = [&](unsigned bits, unsigned width) {
            const uint64_t most = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
            if (bits >= width) return most;
            const uint64_t power = uint64_t{1} << bits;
            const uint64_t nudged = power - 1 + random() % 3;  // one less, even, one more
            return std::max<uint64_t>(1, std::min<uint64_t>(most, nudged));
          };
          SetField(out, pair.first, around(split, first_bits));
          SetField(out, pair.second, around(product - split, second_bits));
          break;
        }
        case 12: {  // grown up to the size its header declares, or cut just short of it
          const uint64_t declared = declared_(out);
          if (declared != 0 && declared <= out.size() && random() % 2 == 0) {
            out.resize(static_cast<size_t>(declared) - std::min<size_t>(declared, 1 + at(16)));
            break;
          }
          if (declared <= out.size()) break;
          const size_t size = static_cast<size_t>(std::min<uint64_t>(declared, growth_cap_));
          if (size <= out.size()) break;
          const size_t piece = 1 + at(std::min<size_t>(out.size(), 256));
          const std::string tail = out.empty() ? std::string(1, '\0') : out.substr(out.size() - piece);
          switch (random() % 3) {
            case 0: out.resize(size, '\0'); break;
            case 1:
              while (out.size() < size) out += static_cast<char>(random());
              break;
            default:
              while (out.size() < size) out.append(tail, 0, std::min(tail.size(), size - out.size()));
              break;
          }
          break;
        }
        case 14: {  // a token in a text field, or another's text respelled, its frame kept true
          const auto texts = texts_(out);
          if (texts.empty()) break;
          const auto usable = [&](const TextField& text) {
            return text.unit != 0 && text.offset + text.size <= out.size() &&
                   text.size % text.unit == 0 && (text.slot == 0 || text.size <= text.slot) &&
                   text.offset + text.slot <= out.size();
          };
          const size_t which = random() % texts.size();
          const TextField& text = texts[which];
          if (!usable(text)) break;
          if (texts.size() > 1 && random() % 3 == 0) {
            const size_t other = (which + 1 + random() % (texts.size() - 1)) % texts.size();
            if (!usable(texts[other]) || texts[other].unit != text.unit) break;
            PutText(out, text, RespelledPath(out.substr(texts[other].offset, texts[other].size),
                                             text.unit, random));
            break;
          }
          const std::string& token = tokens_[random() % tokens_.size()];
          const unsigned repeat = random() % 4 == 0 ? 2 + static_cast<unsigned>(random() % 2) : 1;
          std::string piece;
          for (unsigned r = 0; r < repeat; ++r) {
            for (char c : token) {
              piece += c;
              piece.append(text.unit - 1, '\0');
            }
          }
          std::string now = out.substr(text.offset, text.size);
          switch (random() % 4) {
            case 0: now = piece; break;
            case 1: now = piece + now; break;
            case 2: now += piece; break;
            default: {  // inside, at a character, over as many as it has or none
              const size_t at_char = text.unit * at(now.size() / text.unit + 1);
              const size_t over = random() % 2 == 0 ? 0 : std::min(piece.size(), now.size() - at_char);
              now.replace(at_char, over, piece);
              break;
            }
          }
          PutText(out, text, now);
          break;
        }
        case 15: {  // a size field set just under or past its own value
          const auto sizes = sizes_(out);
          if (sizes.empty()) break;
          const Field& field = sizes[random() % sizes.size()];
          if (field.offset + field.width > out.size()) break;
          const uint64_t value = GetField(out, field);
          const uint64_t nearby[] = {value - 1, value + 1, value / 2, value * 2, 0, value + 4096,
                                   value - (value >> 3), value + (value >> 3) + 1};
          SetField(out, field, nearby[random() % (sizeof(nearby) / sizeof(nearby[0]))]);
          break;
        }
        default: {  // a decimal number put in at a boundary
          size_t where = out.find_first_of(":=,[ >\"", at(out.size() + 1));
          where = where == std::string::npos ? out.size() : where + 1;
          out.insert(where, EdgeNumber(random));
          break;
        }
      }
    }
    return out;
  }

  // The input as C escapes, cut at 600 bytes.
  static std::string Printable(const std::string& input) {
    std::string out;
    for (size_t i = 0; i < input.size() && i < 600; ++i) {
      const unsigned char c = static_cast<unsigned char>(input[i]);
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
        out += escaped;
      }
    }
    if (input.size() > 600) out += "...";
    return out;
  }

 private:
  // `now` in place of `text`: in its slot, padded with zeros or cut at the
  // slot's end; or in its own bytes, with the change of size added to the
  // fields that frame it.
  static void PutText(std::string& out, const TextField& text, std::string now) {
    if (text.slot != 0) {
      now.resize(text.slot, '\0');
      out.replace(text.offset, text.slot, now);
      return;
    }
    const int64_t change = static_cast<int64_t>(now.size()) - static_cast<int64_t>(text.size);
    out.replace(text.offset, text.size, now);
    for (Field moved : text.moved) {
      if (moved.offset >= text.offset + text.size) {
        moved.offset = static_cast<size_t>(static_cast<int64_t>(moved.offset) + change);
      } else if (moved.offset + moved.width > text.offset) {
        continue;  // overlaps the text: not a field of its frame
      }
      SetField(out, moved, GetField(out, moved) + static_cast<uint64_t>(change));
    }
  }

 public:
  // A path (or name) of `unit` bytes per character spelled another way that
  // Windows may resolve to the same place: its letters' case swapped (most
  // often: names are compared without case), as it is, with a trailing dot
  // or blank (dropped from a name), behind ".\", with "/" for "\", or with
  // a separator doubled.
  static std::string RespelledPath(const std::string& text, unsigned unit,
                                   std::mt19937_64& random) {
    std::vector<uint32_t> chars;
    for (size_t i = 0; unit != 0 && i + unit <= text.size(); i += unit) {
      uint32_t c = 0;
      for (unsigned b = 0; b < unit; ++b) c |= uint32_t{static_cast<unsigned char>(text[i + b])} << (8 * b);
      chars.push_back(c);
    }
    const auto coded = [&](const std::vector<uint32_t>& from) {
      std::string out;
      for (uint32_t c : from) {
        for (unsigned b = 0; b < unit; ++b) out += static_cast<char>((c >> (8 * b)) & 0xFF);
      }
      return out;
    };
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {  // the case of every letter, or of one
        const bool one = random() % 2 == 0;
        std::vector<size_t> letters;
        for (size_t i = 0; i < chars.size(); ++i) {
          if (chars[i] < 0x80 && std::isalpha(static_cast<int>(chars[i]))) letters.push_back(i);
        }
        if (letters.empty()) break;
        const size_t pick = letters[random() % letters.size()];
        for (size_t i : letters) {
          if (one && i != pick) continue;
          chars[i] ^= 0x20;
        }
        break;
      }
      case 3: break;
      case 4: {  // a trailing dot or blank, on the last element or on one before it
        // One draw, as for the last element alone: a name without folders is
        // respelled as it always was.
        const uint64_t draw = random();
        std::vector<size_t> ends;
        for (size_t i = 0; i < chars.size(); ++i) {
          if (chars[i] == '\\' || chars[i] == '/') ends.push_back(i);
        }
        ends.push_back(chars.size());
        const size_t end = ends[(draw / 2) % ends.size()];
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(end), draw % 2 == 0 ? '.' : ' ');
        break;
      }
      case 5: chars.insert(chars.begin(), {'.', '\\'}); break;
      case 6:
        for (auto& c : chars) {
          if (c == '\\') c = '/';
        }
        break;
      default: {
        std::vector<size_t> separators;
        for (size_t i = 0; i < chars.size(); ++i) {
          if (chars[i] == '\\' || chars[i] == '/') separators.push_back(i);
        }
        if (separators.empty()) {
          chars.insert(chars.begin(), '\\');
        } else {
          const size_t at = separators[random() % separators.size()];
          chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), chars[at]);
        }
        break;
      }
    }
    return coded(chars);
  }

 private:
  // One of the totals moved (SetTotals); false where the input has none.
  bool MoveTotal(std::string& out, std::mt19937_64& random) const {
    const auto totals = totals_(out);
    if (totals.empty()) return false;
    const Total& total = totals[random() % totals.size()];
    const auto fits = [&](const Field& field) { return field.offset + field.width <= out.size(); };
    if (!fits(total.total)) return false;
    for (const Field& part : total.parts) {
      if (!fits(part)) return false;
    }
    const Field* part = total.parts.empty() ? nullptr : &total.parts[random() % total.parts.size()];
    // By one, a little, a block, or a part's own size (a whole file gained
    // or lost).
    uint64_t by = 0;
    switch (random() % 5) {
      case 0: by = 1; break;
      case 1: by = 2 + random() % 15; break;
      case 2: by = 4096; break;
      case 3: by = 1 + random() % 1024; break;
      default: by = part != nullptr ? GetField(out, *part) : GetField(out, total.total) / 2; break;
    }
    if (by == 0) by = 1;
    const bool up = random() % 2 == 0;
    const auto move = [&](const Field& field, bool upward) {
      const uint64_t value = GetField(out, field);
      SetField(out, field, upward ? value + by : value - std::min(value, by));
    };
    const unsigned how = part == nullptr ? 0 : static_cast<unsigned>(random() % 4);
    switch (how) {
      case 0:
      case 1:  // the total alone
        move(total.total, up);
        break;
      case 2:  // a part and the total together
        move(*part, up);
        move(total.total, up);
        break;
      default: {  // a part alone, or against another
        move(*part, up);
        if (total.parts.size() > 1 && random() % 2 == 0) {
          const Field* other = &total.parts[random() % total.parts.size()];
          if (other != part) move(*other, !up);
        }
        break;
      }
    }
    return true;
  }

  // A decimal number on or past the edges of the widths that hold numbers:
  // 2^31, 2^32, 2^53 (a double's integers), 2^63, 2^64, and far past.
  static std::string EdgeNumber(std::mt19937_64& random) {
    static const char* const kNumbers[] = {
        "0", "1", "-1", "65535", "65536", "2147483647", "2147483648", "-2147483648",
        "-2147483649", "4294967295", "4294967296", "4294967297", "6442450944", "8589934591",
        "9007199254740992", "9007199254740993", "-9007199254740993", "9223372036854775807",
        "9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "36893488147419103232", "99999999999999999999999999999",
        "1e308", "1e309", "-0", "0.5", "4294967296.5", "1E10", "00000000004294967296"};
    return kNumbers[random() % (sizeof(kNumbers) / sizeof(kNumbers[0]))];
  }
  static uint64_t GetField(const std::string& in, const Field& field) {
    uint64_t value = 0;
    for (size_t b = 0; b < field.width && field.offset + b < in.size(); ++b) {
      const size_t shift = 8 * (field.big ? field.width - 1 - b : b);
      if (shift < 64) value |= uint64_t{static_cast<unsigned char>(in[field.offset + b])} << shift;
    }
    return value;
  }
  static void SetField(std::string& out, const Field& field, uint64_t value) {
    if (field.offset + field.width > out.size()) return;
    for (size_t b = 0; b < field.width; ++b) {
      const size_t shift = 8 * (field.big ? field.width - 1 - b : b);
      out[field.offset + b] = static_cast<char>(shift < 64 ? (value >> shift) & 0xFF : 0);
    }
  }
  // Now and then a failing write, a failing read or an early end of file
  // for the call, chosen by the input's own random so that a replay has it.
  struct Failure {
    std::unique_ptr<ScopedWriteFailureAfter> write;
    std::unique_ptr<ScopedReadFailureAt> read;
    std::unique_ptr<ScopedFileEndAt> end;
    std::unique_ptr<ScopedCommitFailureUnder> commit;
    bool disk = false;  // the meter's writes under the failing folder

    bool Fired(const ResourceMeter& meter) const {
      return (write && write->HasFired()) || (read && read->HasFired()) ||
             (end && end->HasFired()) || (commit && commit->HasFired()) ||
             (disk && meter.DiskFailureFired());
    }
  };
  Failure InjectFailure(const std::string& input, std::mt19937_64& random, ResourceMeter& meter) {
    Failure failure;
    injected_.clear();
    if ((!inject_failures_ && failing_folder_.empty()) || random() % failure_one_in_ != 0) {
      return failure;
    }
    // Mostly within what the input's own size would have written, where a
    // small input's writes end; on a third of the inputs as likely near the
    // start as far in (a range of random size), since what a reader writes
    // can be a small part of its input (an archive's table, names, headers).
    const unsigned long long reach = 2 * input.size() + 4096;
    unsigned long long at = 0;
    switch (random() % 3) {
      case 0: at = random() % (input.size() + 1); break;
      case 1: at = random() % reach; break;
      default: at = random() % (1 + (reach >> (random() % 24))); break;
    }
    if (!inject_failures_) {
      // Half of them at the commit of a staged write: a writer that checks
      // its own writes never reaches a commit after a disk failure.
      switch (random() % 4) {
        case 0:
        case 1: {
          const WriteFailure kind = WriteFailureOf(random());
          meter.FailDiskWrites(failing_folder_, at, kind);
          failure.disk = true;
          injected_ = std::string(Describe(kind)) + " after " + std::to_string(at) +
                      " bytes under the target's folder";
          break;
        }
        case 2:
          failure.commit.reset(
              new ScopedCommitFailureUnder(failing_folder_, ScopedCommitFailureUnder::Step::kFlush));
          injected_ = "the flush to disk failing at the commit of a staged write under the "
                      "target's folder";
          break;
        default:
          failure.commit.reset(
              new ScopedCommitFailureUnder(failing_folder_, ScopedCommitFailureUnder::Step::kMove));
          injected_ = "the move into place failing at the commit of a staged write under the "
                      "target's folder";
          break;
      }
      return failure;
    }
    switch (random() % (commit_folder_.empty() ? 3 : 4)) {
      case 3: {
        const unsigned after = static_cast<unsigned>(random() % 4);
        failure.commit.reset(new ScopedCommitFailureUnder(
            commit_folder_, ScopedCommitFailureUnder::Step::kMove, after));
        injected_ = "the move into place failing at the commit under the target, after " +
                    std::to_string(after) + " such moves";
        break;
      }
      case 0: {
        // As often, a write that takes fewer bytes and says so by its count
        // alone (a reader that trusts the result keeps a short file), and
        // either once only: a reader that goes on past it ends with a hole.
        const WriteFailure kind = WriteFailureOf(random());
        failure.write.reset(new ScopedWriteFailureAfter(at, kind));
        injected_ = std::string(Describe(kind)) + " after " + std::to_string(at) + " bytes";
        break;
      }
      case 1:
        failure.read.reset(new ScopedReadFailureAt(at));
        injected_ = "reads failing at offset " + std::to_string(at);
        break;
      default:
        failure.end.reset(new ScopedFileEndAt(at));
        injected_ = "files read as ending at offset " + std::to_string(at);
        break;
    }
    return failure;
  }

  // The running input's seed in a file, and a handler that names it when
  // the reader faults; undone when the search ends.
  class Journal {
   public:
    explicit Journal(InputSearch& search) : search_(search) {
      const std::wstring path = search.Folder() + search.FileName() + L".running";
      file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      path_ = path;
      std::fprintf(stdout, "%s: the input running is named in %s\n", search.reader_.c_str(),
                   Narrow(path).c_str());
      std::fflush(stdout);
      Running() = this;
      handler_ = AddVectoredExceptionHandler(1, &Journal::OnFault);
      unhandled_ = SetUnhandledExceptionFilter(&Journal::OnUnhandled);
    }
    ~Journal() {
      SetUnhandledExceptionFilter(unhandled_);
      if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
      Running() = nullptr;
      if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        DeleteFileW(path_.c_str());
      }
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void Begin(uint64_t seed, unsigned index, const std::string& input) {
      seed_ = seed;
      input_ = &input;
      if (file_ == INVALID_HANDLE_VALUE) return;
      char line[160];
      const int length = std::snprintf(
          line, sizeof(line), "seed %llu (input %u): QV_SEARCH_SEED=%llu QV_SEARCH_INPUTS=1\r\n",
          static_cast<unsigned long long>(seed), index, static_cast<unsigned long long>(seed));
      DWORD wrote = 0;
      SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
      WriteFile(file_, line, static_cast<DWORD>(length), &wrote, nullptr);
      SetEndOfFile(file_);
    }
    void End() { input_ = nullptr; }

   private:
    static Journal*& Running() {
      static Journal* running = nullptr;
      return running;
    }
    static LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
      Journal* journal = Running();
      const DWORD code = pointers->ExceptionRecord->ExceptionCode;
      const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
                         code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                         code == EXCEPTION_INT_DIVIDE_BY_ZERO || code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED ||
                         code == EXCEPTION_IN_PAGE_ERROR || code == 0xC0000409;
      if (journal == nullptr || journal->input_ == nullptr || !fault || journal->reported_) {
        return EXCEPTION_CONTINUE_SEARCH;
      }
      // Once: a fault the reader itself handles would otherwise repeat.
      journal->reported_ = true;
      const std::wstring kept = journal->search_.KeepInput(journal->seed_, *journal->input_);
      std::fprintf(stderr,
                   "%s: fault 0x%08lX (first chance: the reader may handle it) in the input "
                   "of seed %llu (QV_SEARCH_SEED=%llu QV_SEARCH_INPUTS=1 runs it again), "
                   "kept as %s\n",
                   journal->search_.reader_.c_str(), static_cast<unsigned long>(code),
                   static_cast<unsigned long long>(journal->seed_),
                   static_cast<unsigned long long>(journal->seed_), Narrow(kept).c_str());
      std::fflush(stderr);
      return EXCEPTION_CONTINUE_SEARCH;
    }

    // A fault nobody handles ends the program here, its seed already named:
    // left to the system, Wine waits for a debugger that never comes and the
    // test is only seen to fail at its time-out.
    static LONG CALLBACK OnUnhandled(EXCEPTION_POINTERS* pointers) {
      Journal* journal = Running();
      if (journal == nullptr || journal->input_ == nullptr) return EXCEPTION_CONTINUE_SEARCH;
      std::fprintf(stderr, "%s: the input of seed %llu ended the program with fault 0x%08lX\n",
                   journal->search_.reader_.c_str(),
                   static_cast<unsigned long long>(journal->seed_),
                   static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode));
      std::fflush(stderr);
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 3);
      return EXCEPTION_EXECUTE_HANDLER;
    }

    InputSearch& search_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    LPTOP_LEVEL_EXCEPTION_FILTER unhandled_ = nullptr;
    std::wstring path_;
    PVOID handler_ = nullptr;
    uint64_t seed_ = 0;
    const std::string* input_ = nullptr;
    bool reported_ = false;
  };

  // <test program's folder>\search_inputs\, made when missing.
  static std::wstring Folder() {
    wchar_t module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring folder(module, length);
    const size_t slash = folder.find_last_of(L"\\/");
    folder = slash == std::wstring::npos ? std::wstring(L".\\") : folder.substr(0, slash + 1);
    folder += L"search_inputs\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
  }
  // The reader's name with only letters, digits and dashes.
  std::wstring FileName() const {
    std::wstring name;
    for (char c : reader_) {
      name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<wchar_t>(c) : L'-';
    }
    return name;
  }
  // Writes the input beside the other kept inputs; its path.
  std::wstring KeepInput(uint64_t seed, const std::string& input) const {
    const std::wstring path =
        Folder() + FileName() + L"-seed-" + std::to_wstring(seed) + L".bin";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"(not kept: " + path + L" cannot be written)";
    DWORD wrote = 0;
    const bool whole = WriteFile(file, input.data(), static_cast<DWORD>(input.size()), &wrote,
                                 nullptr) &&
                       wrote == input.size();
    CloseHandle(file);
    return whole ? path : L"(not kept: writing " + path + L" failed)";
  }
  static std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

  // The time the process worked, all its threads together: unlike the
  // time that passed, it does not grow when other programs load the
  // machine, so the verdict on an input does not change with that load.
  static ULONGLONG ProcessorMs() {
    FILETIME created = {}, ended = {}, kernel = {}, user = {};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    const auto ms = [](const FILETIME& time) {
      return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
    };
    return ms(kernel) + ms(user);
  }
  // qemu-user runs the 32-bit tree some ten times slower: a fifth of the
  // inputs keeps the search's share of that run.
  static unsigned InputsToRun(unsigned inputs) {
    if (RunningUnderQemuUser()) inputs = inputs / 5 + 1;
    return static_cast<unsigned>(EnvNumber("QV_SEARCH_INPUTS", inputs));
  }
  static uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' ? value : fallback;
  }

  std::string reader_;
  SearchSeeds seeds_;
  unsigned time_bound_ms_ = 5000;
  // An input that waits rather than works (on a pipe, a socket, a lock) is
  // held to this many times the bound in time passed: a hang still fails,
  // and a loaded machine's slower turns do not.
  static constexpr unsigned kWaitFactor = 4;
  uint64_t memory_fixed_ = 64ull << 20;
  uint64_t memory_per_byte_ = 64;
  bool big_endian_ = false;
  bool disk_bounded_ = false;
  uint64_t disk_fixed_ = 0;
  uint64_t disk_per_byte_ = 0;
  std::function<uint64_t(const std::string&)> disk_model_;
  std::vector<std::string> tokens_;
  std::function<std::vector<std::pair<Field, Field>>(const std::string&)> pairs_;
  std::function<uint64_t(const std::string&)> declared_;
  size_t growth_cap_ = 0;
  std::function<std::vector<TextField>(const std::string&)> texts_;
  std::function<std::vector<Field>(const std::string&)> sizes_;
  std::function<std::vector<Total>(const std::string&)> totals_;
  std::function<bool(std::string&, std::mt19937_64&)> format_edit_;
  unsigned format_one_in_ = 2;
  bool inject_failures_ = false;
  unsigned failure_one_in_ = 4;
  std::wstring failing_folder_;
  std::wstring commit_folder_;
  std::string injected_;
  unsigned failures_drawn_ = 0;
  unsigned failures_fired_ = 0;
};

}  // namespace qvtest

#endif  // TESTING_INPUT_SEARCH_H_

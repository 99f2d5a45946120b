// Archive codecs and the packer against outside anchors in the same run:
// Python's zlib at the same level and xz's LZMA at the same preset on the
// same bytes on the host, zlib's and the LZMA SDK's one-call forms under the
// same Wine, and CopyFileW of the same tree for stored packing. The codec
// figures are medians of five rounds in which ours and the anchors take
// turns (qvtest::RunRoundInTurn); the counters "vs_*" are the anchor's time over ours (1.0: as fast),
// "*_min" and "*_max" the lowest and highest of the rounds' own ratios. After
// every call, outside its clock, its output is checked byte for byte: a
// decoder's against the data, an encoder's decoded again and compared with
// the data; a round whose bytes differ fails the figure. The data is
// a mixed folder gathered from files on this machine (QV_ARCHIVE_BENCH_MB,
// default 256).
#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LzmaDec.h"
#include "LzmaEnc.h"

#include "common/archive/zn_archive_bench_corpus.h"
#include "common/archive/zn_codec_factory.h"
#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_lzma_encoder.h"
#include "common/archive/zn_lzma_encode_param.h"
#include "common/archive/zn_deflate_encode_param.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_temp_directory.h"
#include "testing/bench_rounds.h"
#include "testing/host_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLevel = 5;

struct Corpus {
  ZnLib::ZNTempDirectory dir;
  std::wstring tree;       // the mixed folder
  std::wstring joined;     // all its bytes in one file
  std::wstring zipped;     // our zlib stream of joined
  std::wstring lzma;       // our LZMA payload of joined
  unsigned long long bytes = 0;
  int marker = 0;
};

void Gather(const std::wstring& folder, std::wstring& target, unsigned long long& left,
            ZnLib::ZNFile& joined, int depth) {
  if (left == 0 || depth > 6) return;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  static int counter = 0;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Gather(path, target, left, joined, depth + 1);
    } else if (data.nFileSizeHigh == 0 && data.nFileSizeLow > 0 &&
               data.nFileSizeLow < (16u << 20) && data.nFileSizeLow <= left) {
      const std::wstring copy =
          target + L"\\d" + std::to_wstring(counter / 200) + L"\\f" + std::to_wstring(counter);
      CreateDirectoryW((target + L"\\d" + std::to_wstring(counter / 200)).c_str(), nullptr);
      if (CopyFileW(path.c_str(), copy.c_str(), FALSE)) {
        ++counter;
        left -= data.nFileSizeLow;
        std::string bytes;
        HANDLE file = CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        bytes.resize(data.nFileSizeLow);
        DWORD got = 0;
        ReadFile(file, &bytes[0], data.nFileSizeLow, &got, nullptr);
        CloseHandle(file);
        DWORD wrote = 0;
        (void)joined.Write(bytes.data(), got, wrote);
      }
    }
  } while (left != 0 && FindNextFileW(find, &data));
  FindClose(find);
}

void Fill(Corpus* c) {
  {
    c->dir.CreateTempDirectory();
    c->tree = c->dir.GetPath() + L"tree";
    CreateDirectoryW(c->tree.c_str(), nullptr);
    c->joined = c->dir.GetPath() + L"joined.bin";
    const char* mb = std::getenv("QV_ARCHIVE_BENCH_MB");
    unsigned long long left = (mb ? std::strtoull(mb, nullptr, 10) : 256) << 20;
    const unsigned long long wanted = left;
    ZnLib::ZNFile joined;
    (void)joined.Create(c->joined, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0);
    // Text, pictures and programs, taken in turns.
    for (int round = 0; round < 4 && left != 0; ++round) {
      unsigned long long share = left / 2;
      unsigned long long rest = left - share;
      Gather(L"Z:\\usr\\share", c->tree, share, joined, 0);
      rest += share;
      Gather(L"Z:\\usr\\lib", c->tree, rest, joined, 0);
      left = rest;
    }
    c->bytes = wanted - left;
  }
}

// Built once; its folder goes when the program ends.
Corpus& GetCorpus() {
  static Corpus corpus;
  static bool filled = (Fill(&corpus), true);
  (void)filled;
  return corpus;
}

}  // namespace

namespace archive_bench {

const std::wstring& CorpusTree() { return GetCorpus().tree; }
unsigned long long CorpusBytes() { return GetCorpus().bytes; }

}  // namespace archive_bench

namespace {

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!bytes.empty()) ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  ZnLib::ZNFile file;
  (void)file.Create(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  DWORD wrote = 0;
  (void)file.Write(bytes.data(), static_cast<DWORD>(bytes.size()), wrote);
}

// Output room of size bytes, made and touched before a clock starts, as the
// one-call anchors under Wine have theirs: the rounds then time the codec,
// not the growth of a string of many megabytes. (Fresh pages cost this
// machine about 3.5 ms a megabyte under load: for the decoder's 32 MiB, more
// than zlib's own inflating takes.)
std::string Room(size_t size) {
  std::string out(size, '\0');
  out.clear();
  return out;
}

// Streams a file through a codec in 1 MiB blocks by the caller protocol into
// out (emptied first, its room kept); false when the codec fails.
bool RunCodec(ZnLib::ZNCompressConverter& codec, const std::string& input, bool decoding,
              unsigned long long rawLength, std::string& out) {
  out.clear();
  codec.Reset();
  for (size_t at = 0; at < input.size();) {
    const unsigned size = static_cast<unsigned>(std::min<size_t>(1 << 20, input.size() - at));
    unsigned done = 0;
    while (done < size) {
      unsigned used = 0;
      const bool finish = decoding && rawLength - out.size() <= codec.AvailableBufferSize();
      if (!codec.PushData(reinterpret_cast<const unsigned char*>(input.data()) + at + done,
                          size - done, used, finish)) {
        return false;
      }
      done += used;
      unsigned length = 0;
      const unsigned char* data = codec.FetchAllData(length);
      out.append(reinterpret_cast<const char*>(data), length);
      codec.Clear();
    }
    at += size;
  }
  for (int i = 0; i < 1000; ++i) {
    unsigned used = 0;
    if (decoding) {
      codec.PushData(nullptr, 0, used, true);
    } else if (!codec.Finish()) {
      break;
    }
    unsigned length = 0;
    const unsigned char* data = codec.FetchAllData(length);
    if (length == 0) break;
    out.append(reinterpret_cast<const char*>(data), length);
    codec.Clear();
  }
  return true;
}

// Ours decoding input through the caller protocol into memory; its seconds,
// or -1 when it does not give back the bytes of raw (compared after the clock).
std::function<double()> OursDecoding(ZnLib::ZNCompressConverter& codec, const std::string& input,
                                     const std::string& raw) {
  return [&codec, &input, &raw] {
    std::string out = Room(raw.size());
    const auto start = std::chrono::steady_clock::now();
    const bool ran = RunCodec(codec, input, true, raw.size(), out);
    const double taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ran && out == raw ? taken : -1;
  };
}

void* SdkAlloc(void*, size_t size) { return std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};

// Whether an LZMA stream with its 5 bytes of properties in front (ours, and
// the SDK encoder's here) decodes to raw.
bool LzmaStreamGives(const std::string& file, const std::string& raw) {
  if (file.size() < LZMA_PROPS_SIZE) return false;
  std::string out(raw.size() + 1, '\0');
  SizeT size = out.size();
  SizeT consumed = file.size() - LZMA_PROPS_SIZE;
  ELzmaStatus status;
  const SRes rc = LzmaDecode(reinterpret_cast<Byte*>(&out[0]), &size,
                             reinterpret_cast<const Byte*>(file.data()) + LZMA_PROPS_SIZE,
                             &consumed, reinterpret_cast<const Byte*>(file.data()),
                             LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &g_sdkAlloc);
  out.resize(size);
  return rc == SZ_OK && out == raw;
}

// Whether a zlib stream decodes to raw.
bool ZlibStreamGives(const std::string& packed, const std::string& raw) {
  std::string out(raw.size() + 1, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                            reinterpret_cast<const Bytef*>(packed.data()),
                            static_cast<uLong>(packed.size()));
  out.resize(size);
  return rc == Z_OK && out == raw;
}

// The SDK's one-call encoder with the properties ours uses, memory to
// memory: the best the same code does under the same Wine. Its stream is
// decoded after the clock and compared with the input.
double SdkEncodeSeconds(const std::string& input) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = kLevel;
  props.writeEndMark = 1;
  std::string packed(input.size() + input.size() / 3 + (1 << 16), '\0');
  SizeT size = packed.size();
  Byte header[LZMA_PROPS_SIZE];
  SizeT headerSize = LZMA_PROPS_SIZE;
  const auto start = Clock::now();
  const SRes rc = LzmaEncode(reinterpret_cast<Byte*>(&packed[0]), &size,
                             reinterpret_cast<const Byte*>(input.data()), input.size(), &props,
                             header, &headerSize, 1, nullptr, &g_sdkAlloc, &g_sdkAlloc);
  const double taken = std::chrono::duration<double>(Clock::now() - start).count();
  packed.resize(size);
  return rc == SZ_OK && LzmaStreamGives(std::string(reinterpret_cast<char*>(header), headerSize) +
                                            packed, input)
             ? taken
             : -1;
}

// The SDK's one-call decoder on an xz ".lzma" file (properties, 8 bytes of
// size, the stream); -1 unless it gives expected.
double SdkDecodeSeconds(const std::string& file, const std::string& expected) {
  if (file.size() < LZMA_PROPS_SIZE + 8) return -1;
  std::string raw(expected.size(), '\0');
  SizeT size = raw.size();
  SizeT consumed = file.size() - LZMA_PROPS_SIZE - 8;
  ELzmaStatus status;
  const auto start = Clock::now();
  const SRes rc = LzmaDecode(reinterpret_cast<Byte*>(&raw[0]), &size,
                             reinterpret_cast<const Byte*>(file.data()) + LZMA_PROPS_SIZE + 8,
                             &consumed, reinterpret_cast<const Byte*>(file.data()),
                             LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &g_sdkAlloc);
  const double taken = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == SZ_OK && size == expected.size() && raw == expected ? taken : -1;
}

// Seconds for one call, or -1 when it failed.
using Contender = std::function<double()>;

// Runs every contender once per iteration of the benchmark, taking turns
// at going first; each contender's median seconds, -1 where one failed.
// Each contender's seconds of every round.
std::vector<std::vector<double>> Rounds(benchmark::State& state,
                                        const std::vector<Contender>& contenders) {
  std::vector<std::vector<double>> seconds;
  size_t round = 0;
  for (auto _ : state) {
    qvtest::RunRoundInTurn(contenders, round++, seconds);
    state.SetIterationTime(std::max(0.0, seconds[0].back()));
  }
  return seconds;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One step of the host's tools, timed by the tool's caller on the host, its
// process start left out; -1 when it fails. The script checks the outputs.
double HostStep(const std::string& step) {
  Corpus& c = GetCorpus();
  const std::string dir =
      qvtest::HostTool::UnixPath(c.dir.GetPath().substr(0, c.dir.GetPath().size() - 1));
  if (dir.empty()) return -1;
  const std::string script =
      "import os,sys,time,zlib,subprocess\n"
      "d=sys.argv[1]; step=sys.argv[2]\n"
      "raw=open(d+'/joined.bin','rb').read()\n"
      "packed=open(d+'/ours.zz','rb').read() if step=='zdec' else b''\n"
      "t=time.perf_counter()\n"
      "if step=='zenc': out=zlib.compress(raw,5)\n"
      "elif step=='zdec': out=zlib.decompress(packed)\n"
      "elif step=='xenc': subprocess.run(['xz','--format=lzma','-5','-c',d+'/joined.bin'],stdout=open(d+'/xz.lzma','wb'),check=True)\n"
      "elif step=='xsame': subprocess.run(['xz','--format=lzma','--lzma1=preset=5,dict=16MiB','-c',d+'/joined.bin'],stdout=open(d+'/xzsame.lzma','wb'),check=True)\n"
      "elif step=='xdecnull': subprocess.run(['xz','--format=lzma','-dc',d+'/xz.lzma'],stdout=open(os.devnull,'wb'),check=True)\n"
      "elif step=='xdecfile': subprocess.run(['xz','--format=lzma','-dc',d+'/xz.lzma'],stdout=open(d+'/xz.out','wb'),check=True)\n"
      "else: out=subprocess.run(['xz','--format=lzma','-dc',d+'/xz.lzma'],stdout=subprocess.PIPE,check=True).stdout\n"
      "s=time.perf_counter()-t\n"
      "# Outside the clock: the bytes each step gave, decoded again for an encoder.\n"
      "if step in ('xenc','xsame'): out=subprocess.run(['xz','--format=lzma','-dc',d+'/'+('xz' if step=='xenc' else 'xzsame')+'.lzma'],stdout=subprocess.PIPE,check=True).stdout\n"
      "if step=='zenc': open(d+'/py.zz','wb').write(out); out=zlib.decompress(out)\n"
      "if step=='xdecnull': out=subprocess.run(['xz','--format=lzma','-dc',d+'/xz.lzma'],stdout=subprocess.PIPE,check=True).stdout\n"
      "if step=='xdecfile': out=open(d+'/xz.out','rb').read()\n"
      "open(d+'/anchor.txt','w').write('%f %d' % (s if out==raw else -1, len(out)))\n";
  WriteAll(c.dir.GetPath() + L"anchor.py", script);
  std::string why;
  const std::wstring done = c.dir.GetPath() + L"done" + std::to_wstring(c.marker++);
  if (!qvtest::HostTool::Run("python3 '" + dir + "/anchor.py' '" + dir + "' " + step, done, why,
                             1800000)) {
    return -1;
  }
  return std::atof(ReadAll(c.dir.GetPath() + L"anchor.txt").c_str());
}

// The medians of ours and of each anchor's time over ours, and the lowest
// and highest of the rounds' ratios; -1 where any round failed.
void Report(benchmark::State& state, const std::vector<std::vector<double>>& seconds,
            const std::vector<const char*>& names) {
  for (const auto& each : seconds) {
    if (qvtest::MedianOfAllRounds(each) < 0) {
      state.SkipWithError("a call failed or gave other bytes than the data");
    }
  }
  const double ours = qvtest::MedianOfAllRounds(seconds[0]);
  state.counters["ours_s"] = ours;
  for (size_t i = 1; i < seconds.size(); ++i) {
    const double anchor = qvtest::MedianOfAllRounds(seconds[i]);
    std::vector<double> ratios;
    for (size_t round = 0; round < seconds[i].size() && round < seconds[0].size(); ++round) {
      ratios.push_back(seconds[0][round] > 0 && seconds[i][round] > 0
                           ? seconds[i][round] / seconds[0][round]
                           : -1);
    }
    const bool all = ours > 0 && anchor > 0;
    state.counters[names[i - 1]] = all ? anchor / ours : -1;
    state.counters[std::string(names[i - 1]) + "_min"] =
        all ? *std::min_element(ratios.begin(), ratios.end()) : -1;
    state.counters[std::string(names[i - 1]) + "_max"] =
        all ? *std::max_element(ratios.begin(), ratios.end()) : -1;
  }
  state.counters["load1"] = qvtest::MachineLoad();
  state.SetBytesProcessed(state.iterations() * GetCorpus().bytes);
}

// Ours through the codec's caller protocol (1 MiB blocks in, its 512 KiB
// buffer out, copied to room made beforehand), zlib's own one-call compress from the same library under the
// same Wine, and Python's zlib on the host.
void BM_ZlibEncode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.joined);
  ZnLib::ZNDeflateEncodeParam param{kLevel};
  auto codec = ZnLib::ZNCodecFactory::CreateEncoder(1, &param);
  std::string out;
  const auto seconds = Rounds(state, {
      [&] {
        out = Room(compressBound(static_cast<uLong>(input.size())));
        const auto start = Clock::now();
        const bool ran = RunCodec(*codec, input, false, 0, out);
        const double taken = Since(start);
        return ran && ZlibStreamGives(out, input) ? taken : -1;
      },
      [&] {
        std::string packed(compressBound(static_cast<uLong>(input.size())), '\0');
        uLongf size = static_cast<uLongf>(packed.size());
        const auto start = Clock::now();
        const int rc = compress2(reinterpret_cast<Bytef*>(&packed[0]), &size,
                                 reinterpret_cast<const Bytef*>(input.data()),
                                 static_cast<uLong>(input.size()), kLevel);
        const double taken = Since(start);
        packed.resize(size);
        return rc == Z_OK && ZlibStreamGives(packed, input) ? taken : -1;
      },
      [] { return HostStep("zenc"); }});
  WriteAll(c.dir.GetPath() + L"ours.zz", out);
  Report(state, seconds, {"vs_zlib_same_wine", "vs_python_zlib"});
  state.counters["size"] = static_cast<double>(out.size());
}

void BM_ZlibDecode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.dir.GetPath() + L"ours.zz");
  const std::string expected = ReadAll(c.joined);
  auto codec = ZnLib::ZNCodecFactory::CreateDecoder(1);
  const auto seconds = Rounds(state, {
      OursDecoding(*codec, input, expected),
      [&] {
        std::string raw(expected.size(), '\0');
        uLongf size = static_cast<uLongf>(raw.size());
        const auto start = Clock::now();
        const int rc = uncompress(reinterpret_cast<Bytef*>(&raw[0]), &size,
                                  reinterpret_cast<const Bytef*>(input.data()),
                                  static_cast<uLong>(input.size()));
        const double taken = Since(start);
        return rc == Z_OK && size == expected.size() && raw == expected ? taken : -1;
      },
      [] { return HostStep("zdec"); }});
  Report(state, seconds, {"vs_zlib_same_wine", "vs_python_zlib"});
}

// Ours from file to file, the SDK's one-call encoder with the same
// properties from memory to memory under the same Wine, and xz on the host
// at its preset 5 (8 MiB dictionary) and with the SDK's 16 MiB dictionary.
void BM_LzmaEncode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.joined);
  ZnLib::ZNLzmaEncodeParam param{kLevel};
  ZnLib::ZNLzmaEncoder encoder(&param);
  unsigned long long written = 0;
  const auto seconds = Rounds(state, {
      [&] {
        ZnLib::ZNFile in, out;
        (void)in.Create(c.joined, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        (void)out.Create(c.dir.GetPath() + L"ours.lzma", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
        written = 0;
        const auto start = Clock::now();
        const bool ok = encoder.EncodeFile(in, out, written, nullptr, nullptr);
        const double taken = Since(start);
        out.Close();
        return ok && LzmaStreamGives(ReadAll(c.dir.GetPath() + L"ours.lzma"), input) ? taken : -1;
      },
      [&] { return SdkEncodeSeconds(input); },
      [] { return HostStep("xenc"); },
      [] { return HostStep("xsame"); }});
  Report(state, seconds, {"vs_sdk_same_wine", "vs_xz", "vs_xz_same_dictionary"});
  state.counters["size"] = static_cast<double>(written);
}

// Decoding xz's stream of the same bytes: ours through the caller protocol
// into memory, the SDK's one-call decoder under the same Wine, and xz on
// the host writing to /dev/null, to a file, and (as the figures before had
// it) through a pipe into Python. (What xz wrote to /dev/null cannot be
// read back: an untimed second decoding of the same stream is checked.)
void BM_LzmaDecode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  if (HostStep("xenc") < 0) {
    state.SkipWithError("xz could not make the stream to decode");
    return;
  }
  const std::string file = ReadAll(c.dir.GetPath() + L"xz.lzma");
  // Our stream is xz's without the 8 bytes of size after the properties.
  const std::string input = file.size() < 13 ? std::string() : file.substr(0, 5) + file.substr(13);
  const std::string expected = ReadAll(c.joined);
  auto codec = ZnLib::ZNCodecFactory::CreateDecoder(2);
  const auto seconds = Rounds(state, {
      OursDecoding(*codec, input, expected),
      [&] { return SdkDecodeSeconds(file, expected); },
      [] { return HostStep("xdecnull"); },
      [] { return HostStep("xdecfile"); },
      [] { return HostStep("xdecpipe"); }});
  Report(state, seconds, {"vs_sdk_same_wine", "vs_xz_to_null", "vs_xz_to_file",
                          "vs_xz_piped_to_python"});
}

void BM_PackStored(benchmark::State& state) {
  Corpus& c = GetCorpus();
  for (auto _ : state) {
    ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_STORE, 0);
    if (!packer.LoadFolder(c.tree, false) || !packer.Save(c.dir.GetPath() + L"stored.znz")) {
      state.SkipWithError("pack");
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void BM_ExtractStored(benchmark::State& state) {
  Corpus& c = GetCorpus();
  for (auto _ : state) {
    ZnLib::ZNUnpacker unpacker(c.dir.GetPath() + L"stored.znz");
    if (!unpacker.Load(false) || !unpacker.Extract(c.dir.GetPath() + L"extracted")) {
      state.SkipWithError("extract");
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void CopyTree(const std::wstring& from, const std::wstring& to) {
  CreateDirectoryW(to.c_str(), nullptr);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CopyTree(from + L"\\" + name, to + L"\\" + name);
    } else {
      CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

void BM_CopyFileTree(benchmark::State& state) {
  Corpus& c = GetCorpus();
  for (auto _ : state) CopyTree(c.tree, c.dir.GetPath() + L"copied");
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

// Five rounds each; QV_ARCHIVE_BENCH_MB makes the data smaller for a
// quicker run.
BENCHMARK(BM_ZlibEncode)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDecode)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaEncode)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaDecode)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackStored)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractStored)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFileTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

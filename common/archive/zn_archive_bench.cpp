// Archive codecs and the packer against outside anchors in the same run:
// Python's zlib at the same level and xz's LZMA at the same preset on the
// same bytes, and CopyFileW of the same tree for stored packing. The data is
// a mixed folder gathered from files on this machine (QV_ARCHIVE_BENCH_MB,
// default 256).
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// Streams a file through a codec in 1 MiB blocks by the caller protocol.
std::string RunCodec(ZnLib::ZNCompressConverter& codec, const std::string& input, bool decoding,
                     unsigned long long rawLength) {
  std::string out;
  codec.Reset();
  for (size_t at = 0; at < input.size();) {
    const unsigned size = static_cast<unsigned>(std::min<size_t>(1 << 20, input.size() - at));
    unsigned done = 0;
    while (done < size) {
      unsigned used = 0;
      const bool finish = decoding && rawLength - out.size() <= codec.AvailableBufferSize();
      if (!codec.PushData(reinterpret_cast<const unsigned char*>(input.data()) + at + done,
                          size - done, used, finish)) {
        return std::string();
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
  return out;
}

void BM_OursZipEncode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.joined);
  ZnLib::ZNDeflateEncodeParam param{kLevel};
  auto codec = ZnLib::ZNCodecFactory::CreateEncoder(1, &param);
  std::string out;
  for (auto _ : state) out = RunCodec(*codec, input, false, 0);
  WriteAll(c.dir.GetPath() + L"ours.zz", out);
  state.SetBytesProcessed(state.iterations() * input.size());
  state.counters["size"] = static_cast<double>(out.size());
}

void BM_OursZipDecode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.dir.GetPath() + L"ours.zz");
  auto codec = ZnLib::ZNCodecFactory::CreateDecoder(1);
  std::string out;
  for (auto _ : state) out = RunCodec(*codec, input, true, c.bytes);
  if (out.size() != c.bytes) state.SkipWithError("zlib round trip lost bytes");
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void BM_OursLzmaEncode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  ZnLib::ZNLzmaEncodeParam param{kLevel};
  ZnLib::ZNLzmaEncoder encoder(&param);
  unsigned long long written = 0;
  for (auto _ : state) {
    ZnLib::ZNFile in, out;
    (void)in.Create(c.joined, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    (void)out.Create(c.dir.GetPath() + L"ours.lzma", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    written = 0;
    if (!encoder.EncodeFile(in, out, written, nullptr, nullptr)) state.SkipWithError("encode");
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
  state.counters["size"] = static_cast<double>(written);
}

void BM_OursLzmaDecode(benchmark::State& state) {
  Corpus& c = GetCorpus();
  const std::string input = ReadAll(c.dir.GetPath() + L"ours.lzma");
  auto codec = ZnLib::ZNCodecFactory::CreateDecoder(2);
  std::string out;
  for (auto _ : state) out = RunCodec(*codec, input, true, c.bytes);
  if (out.size() != c.bytes) state.SkipWithError("LZMA round trip lost bytes");
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

// Runs one anchor step on the host and takes the seconds it measured itself.
void Anchor(benchmark::State& state, const std::string& step, bool encode) {
  Corpus& c = GetCorpus();
  const std::string dir = qvtest::HostTool::UnixPath(c.dir.GetPath().substr(0, c.dir.GetPath().size() - 1));
  if (dir.empty()) {
    state.SkipWithError("needs Wine to run the host's python3 and xz");
    return;
  }
  const std::string script =
      "import sys,time,zlib,subprocess\n"
      "d=sys.argv[1]; step=sys.argv[2]\n"
      "raw=open(d+'/joined.bin','rb').read()\n"
      "t=time.perf_counter()\n"
      "if step=='zenc': out=zlib.compress(raw,5); open(d+'/py.zz','wb').write(out)\n"
      "elif step=='zdec': out=zlib.decompress(open(d+'/py.zz','rb').read())\n"
      "elif step=='xenc': out=subprocess.run(['xz','--format=lzma','-5','-c',d+'/joined.bin'],stdout=subprocess.PIPE,check=True).stdout; open(d+'/xz.lzma','wb').write(out)\n"
      "elif step=='xsame': out=subprocess.run(['xz','--format=lzma','--lzma1=preset=5,dict=16MiB','-c',d+'/joined.bin'],stdout=subprocess.PIPE,check=True).stdout\n"
      "else: out=subprocess.run(['xz','--format=lzma','-dc',d+'/xz.lzma'],stdout=subprocess.PIPE,check=True).stdout\n"
      "open(d+'/anchor.txt','w').write('%f %d' % (time.perf_counter()-t, len(out)))\n";
  WriteAll(c.dir.GetPath() + L"anchor.py", script);
  for (auto _ : state) {
    std::string why;
    const std::wstring done = c.dir.GetPath() + L"done" + std::to_wstring(c.marker++);
    if (!qvtest::HostTool::Run("python3 '" + dir + "/anchor.py' '" + dir + "' " + step, done, why,
                               1800000)) {
      state.SkipWithError(why.c_str());
      return;
    }
    const std::string result = ReadAll(c.dir.GetPath() + L"anchor.txt");
    const double seconds = std::atof(result.c_str());
    state.SetIterationTime(seconds);
    if (encode) state.counters["size"] = std::atof(result.substr(result.find(' ') + 1).c_str());
  }
  state.SetBytesProcessed(state.iterations() * GetCorpus().bytes);
}

void BM_PythonZlibEncode(benchmark::State& state) { Anchor(state, "zenc", true); }
void BM_PythonZlibDecode(benchmark::State& state) { Anchor(state, "zdec", false); }
void BM_XzLzmaEncode(benchmark::State& state) { Anchor(state, "xenc", true); }
void BM_XzLzmaDecode(benchmark::State& state) { Anchor(state, "xdec", false); }
// xz's preset 5 has an 8 MiB dictionary, the SDK's level 5 a 16 MiB one:
// this anchor encodes with the SDK's parameters.
void BM_XzLzmaEncodeSameParameters(benchmark::State& state) { Anchor(state, "xsame", true); }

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

BENCHMARK(BM_OursZipEncode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonZlibEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursZipDecode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonZlibDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursLzmaEncode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzLzmaEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzLzmaEncodeSameParameters)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursLzmaDecode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzLzmaDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackStored)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractStored)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFileTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// pallistor-bench: the figures of the lean build, ours beside a reference measured in the
// same run. Not a test: it prints what it measures and fails on nothing.
//
// Each figure runs in rounds; a round times ours and the reference back to back (each
// repeated until it has run for a while), and the ratio ours / reference is that round's.
// The median ratio is printed with the lowest and highest of the rounds.
//
// The module's code runs as in the host build, on a boot-services table whose pool is
// the C library's heap (as the reference's allocations are). The heap keeps what is freed
// (no trimming, no mapping of large blocks), as a firmware pool does: otherwise the kernel's
// page faults on memory handed back and taken again weigh on whichever side runs after a
// large free, and the figures measure the heap's state rather than the parsers.
#include <malloc.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "diaglib/DiagMessage.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"
#include "xml/Xml.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMessageNumbers[] = {19, 34, 40, 1010, 1011, 1020, 1021};
constexpr int kRounds = 15;
constexpr double kMinimumRunSeconds = 0.02;  // of each side in each round
#ifdef PALLISTOR_BENCH_SMALL
constexpr const char *kBuild = ", " PALLISTOR_BENCH_SMALL_LEVEL;  // the module's code built as the images are
#else
constexpr const char *kBuild = "";
#endif

// ---- The boot-services table: the heap as the pool ----

EFI_STATUS BenchAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS BenchFree(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}
VOID BenchCopy(VOID *Destination, const VOID *Source, UINTN Length) { std::memmove(Destination, Source, Length); }
VOID BenchSet(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

EFI_BOOT_SERVICES gBenchBootServices;

void InstallPool() {
  std::memset(&gBenchBootServices, 0, sizeof(gBenchBootServices));
  gBenchBootServices.AllocatePool = BenchAllocate;
  gBenchBootServices.FreePool = BenchFree;
  gBenchBootServices.CopyMem = BenchCopy;
  gBenchBootServices.SetMem = BenchSet;
  gBS = &gBenchBootServices;
}

// ---- Timing ----

volatile uint64_t gSink;  // keeps results alive

// Seconds per call of Work, run until it has taken kMinimumRunSeconds.
double TimePerCall(const std::function<void()> &Work) {
  using Clock = std::chrono::steady_clock;
  uint64_t Calls = 0;
  uint64_t Batch = 1;
  auto Start = Clock::now();
  double Elapsed = 0;
  while (Elapsed < kMinimumRunSeconds) {
    for (uint64_t Index = 0; Index < Batch; Index++) Work();
    Calls += Batch;
    Batch *= 2;
    Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
  }
  return Elapsed / (double)Calls;
}

std::string Seconds(double Value) {
  char Text[32];
  if (Value >= 1e-3) {
    std::snprintf(Text, sizeof Text, "%.2f ms", Value * 1e3);
  } else if (Value >= 1e-6) {
    std::snprintf(Text, sizeof Text, "%.2f us", Value * 1e6);
  } else {
    std::snprintf(Text, sizeof Text, "%.1f ns", Value * 1e9);
  }
  return Text;
}

// One figure: rounds of ours and the reference side by side, printed as one line.
const char *gOnly = nullptr;  // PALLISTOR_BENCH_ONLY: run only the figures whose name holds it

void Compare(const char *Figure, const char *Goal, const std::function<void()> &Ours,
             const std::function<void()> &Reference) {
  if (gOnly != nullptr && std::strstr(Figure, gOnly) == nullptr) return;
  Ours();  // warm both up once
  Reference();
  std::vector<double> Ratios, OurTimes, ReferenceTimes;
  for (int Round = 0; Round < kRounds; Round++) {
    double O = TimePerCall(Ours);
    double R = TimePerCall(Reference);
    OurTimes.push_back(O);
    ReferenceTimes.push_back(R);
    Ratios.push_back(O / R);
  }
  auto Median = [](std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
  };
  auto [Low, High] = std::minmax_element(Ratios.begin(), Ratios.end());
  std::printf("%-56s %10s %10s   %5.2fx  (%.2f-%.2f)   goal %s\n", Figure, Seconds(Median(OurTimes)).c_str(),
              Seconds(Median(ReferenceTimes)).c_str(), Median(Ratios), *Low, *High, Goal);
}

// ---- The message file ----

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Bytes;
  Bytes << In.rdbuf();
  return Bytes.str();
}

// The shipped file grown to at least Size bytes: filler messages (numbers no lookup asks
// for) stand in front of the real ones under the language element.
std::string GrownMessageFile(const std::string &Shipped, size_t Size) {
  size_t At = Shipped.find("<eng>");
  At = Shipped.find('\n', At) + 1;
  std::string Filler;
  for (uint32_t Number = 100000; Shipped.size() + Filler.size() < Size; Number++) {
    Filler += "    <!-- A filler message for the benchmark. -->\r\n    <Message ID=\"" + std::to_string(Number) +
              "\">Filler text " + std::to_string(Number) +
              ": connect a FireWire device to a port of the host adapter &amp; press Enter.</Message>\r\n";
  }
  return Shipped.substr(0, At) + Filler + Shipped.substr(At);
}

// Ours: the bytes converted and parsed as the message lookup does.
XML_NODE *OurLoad(const std::string &File) {
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(FileData2XmlDocString(File.size(), File.data(), &Text))) std::abort();
  XML_NODE *Document = nullptr;
  if (EFI_ERROR(_XmlLoadString(Text, &Document, TRUE))) std::abort();
  gBS->FreePool(Text);
  return Document;
}

// One lookup with its copy of the text, as a prompt makes it.
void OurLookup(const XML_NODE *Document, uint32_t Number) {
  const XML_NODE *Found = DiagFindMessage(Document, u"eng", Number);
  if (Found == nullptr) std::abort();
  UINTN Length = TextLength(Found->Name);
  VOID *Copy;
  gBS->AllocatePool(EfiBootServicesData, (Length + 1) * sizeof(CHAR16), &Copy);
  MemCopy(Copy, Found->Name, (Length + 1) * sizeof(CHAR16));
  gSink = gSink + ((CHAR16 *)Copy)[0];
  gBS->FreePool(Copy);
}

// The reference: the same search on pugixml's tree.
void ReferenceLookup(const pugi::xml_document &Document, uint32_t Number) {
  pugi::xml_node Language = Document.find_node([](pugi::xml_node Node) { return std::strcmp(Node.name(), "eng") == 0; });
  const char *Found = nullptr;
  for (pugi::xml_node Child = Language.first_child(); Child && Found == nullptr; Child = Child.next_sibling()) {
    pugi::xml_node Only = Child.first_child();
    if (Child.type() == pugi::node_element && strcasecmp(Child.name(), "Message") == 0 && Only &&
        Only == Child.last_child() && Only.type() == pugi::node_pcdata &&
        std::strtoul(Child.attribute("ID").value(), nullptr, 0) == Number) {
      Found = Only.value();
    }
  }
  if (Found == nullptr) std::abort();
  char *Copy = strdup(Found);
  gSink = gSink + (unsigned char)Copy[0];
  std::free(Copy);
}

// A prompt: the file loaded, one message looked up (the next of the numbers in use each
// time), the document freed.
void OurPrompt(const std::string &File) {
  static size_t Next = 0;
  XML_NODE *Document = OurLoad(File);
  OurLookup(Document, kMessageNumbers[Next++ % std::size(kMessageNumbers)]);
  XmlFree(Document);
}

void ReferencePrompt(const std::string &File) {
  static size_t Next = 0;
  pugi::xml_document Document;
  if (!Document.load_buffer(File.data(), File.size())) std::abort();
  ReferenceLookup(Document, kMessageNumbers[Next++ % std::size(kMessageNumbers)]);
}

void OurParseAndFree(const std::string &File) { XmlFree(OurLoad(File)); }

void ReferenceParseAndFree(const std::string &File) {
  pugi::xml_document Document;
  if (!Document.load_buffer(File.data(), File.size())) std::abort();
}

// ---- Formatting: BufferPrint beside snprintf ----

// The reference's own status names, found the way a C program would: an index by code.
const char *const kReferenceErrorNames[] = {
    "Load Error",    "Invalid Parameter", "Unsupported",      "Bad Buffer Size", "Buffer Too Small", "Not Ready",
    "Device Error",  "Write Protected",   "Out of Resources", "Volume Corrupt",  "Volume Full",      "No Media",
    "Media changed", "Not Found",         "Access Denied",    "No Response",     "No mapping",       "Time out",
    "Not started",   "Already started",   "Aborted",          "ICMP Error",      "TFTP Error",       "Protocol Error",
};

[[maybe_unused]] void CompareFormats() {
  static CHAR16 Wide[1000];
  static char Narrow[2000];
  static uint32_t Counter = 0;
  Compare("BufferPrint \"Status - %r\" beside snprintf \"%s\"", "<= 1.0x",
          [] {
            EFI_STATUS Status = EfiErr(1 + Counter++ % 24);
            gSink = gSink + BufferPrint(Wide, sizeof Wide, "XmlLoadFile: _XmlLoadString failure - %r\r\n", Status);
          },
          [] {
            uint32_t Code = 1 + Counter++ % 24;
            gSink = gSink + std::snprintf(Narrow, sizeof Narrow, "XmlLoadFile: _XmlLoadString failure - %s\r\n",
                                          kReferenceErrorNames[Code - 1]);
          });
  Compare("BufferPrint \"%d %08x %s\" beside snprintf", "(as %r)",
          [] {
            gSink = gSink + BufferPrint(Wide, sizeof Wide, "Port %d: %08x %s\r\n", Counter++, (UINT32)0x1A2B,
                                        u"CONNECTED");
          },
          [] {
            gSink = gSink + std::snprintf(Narrow, sizeof Narrow, "Port %u: %08X %s\r\n", Counter++, 0x1A2Bu,
                                          "CONNECTED");
          });
}

[[maybe_unused]] void PrintImageSizes(const fs::path &EfiDir) {
  const std::pair<const char *, uintmax_t> Budgets[] = {{"ia32", 65536}, {"x64", 72 * 1024}};
  // The module and the field tool beside it, each with the same budget.
  for (const char *Image : {"Pallistor.efi", "FwInfo.efi"}) {
    for (const auto &[Arch, Goal] : Budgets) {
      fs::path Path = EfiDir / Arch / Image;
      const std::string Name = std::string(Arch) + " " + Image;
      std::error_code Error;
      uintmax_t Size = fs::file_size(Path, Error);
      if (Error) {
        std::printf("%-56s %10s   goal <= %ju bytes\n", Name.c_str(), "(not built)", Goal);
      } else {
        std::printf("%-56s %10ju bytes   goal <= %ju bytes\n", Name.c_str(), Size, Goal);
      }
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  fs::path Source = PALLISTOR_SOURCE_DIR;
  fs::path EfiDir = Argc > 1 ? fs::path(Argv[1]) : fs::path(PALLISTOR_BENCH_EFI_DIR);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  InstallPool();
  gOnly = std::getenv("PALLISTOR_BENCH_ONLY");

#ifdef PALLISTOR_BENCH_SMALL
  (void)EfiDir;
  std::printf("\nThe same figures with the module's code built as the images build it: %s\n",
              PALLISTOR_BENCH_SMALL_BUILD);
#else
  std::printf("Pallistor benchmark: ours beside the reference in the same run, %d rounds;\n", kRounds);
  std::printf("ratio = ours / reference, median (lowest-highest round).\n\n");
  std::printf("%-56s %10s %10s   %s\n", "figure", "ours", "reference", "ratio");

  PrintImageSizes(EfiDir);
#endif

  std::string Shipped = ReadFile(Source / "data" / "pallistor.msg.xml");
  struct {
    const char *Size;
    std::string File;
  } Files[] = {
      {"shipped", Shipped},
      {"100 KB", GrownMessageFile(Shipped, 100 * 1000)},
      {"1 MB", GrownMessageFile(Shipped, 1000 * 1000)},
  };
  // What a prompt costs (the file read, parsed, searched once and freed), and its parts:
  // the load alone and the lookups alone on a loaded document.
  for (const auto &F : Files) {
    const std::string &File = F.File;
    const std::string Name = std::string("message file (") + F.Size + "): ";
    Compare((Name + "load + one lookup" + kBuild).c_str(), "<= 1.5x", [&] { OurPrompt(File); },
            [&] { ReferencePrompt(File); });
    Compare((Name + "load alone" + kBuild).c_str(), "<= 1.5x", [&] { OurParseAndFree(File); },
            [&] { ReferenceParseAndFree(File); });
    XML_NODE *Ours = OurLoad(File);
    pugi::xml_document Reference;
    if (!Reference.load_buffer(File.data(), File.size())) std::abort();
    Compare((Name + "7 lookups alone" + kBuild).c_str(), "<= 1.0x",
            [&] {
              for (uint32_t Number : kMessageNumbers) OurLookup(Ours, Number);
            },
            [&] {
              for (uint32_t Number : kMessageNumbers) ReferenceLookup(Reference, Number);
            });
    XmlFree(Ours);
  }

  std::string Deep;
  for (int Level = 0; Level < 100000; Level++) Deep += "<e>";
  for (int Level = 0; Level < 100000; Level++) Deep += "</e>";
  Compare((std::string("100,000-deep nesting: parse + free") + kBuild).c_str(), "<= 1.5x",
          [&] { OurParseAndFree(Deep); }, [&] { ReferenceParseAndFree(Deep); });

#ifndef PALLISTOR_BENCH_SMALL
  CompareFormats();
#endif
  return 0;
}

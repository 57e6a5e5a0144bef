// Validation of a run's options against the declared arguments of its test: defaults,
// conversions, allowed values, bounds and the lines that refuse a value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Fixture.h"
#include "diaglib/DiagTestTable.h"

namespace {

struct Given {
  const char16_t *Name;
  const char16_t *Value;  // nullptr: the option came without a value
};

// An entry of the option list after validation: its name and, by type, its value.
struct Entry {
  std::u16string Name;
  std::optional<std::u16string> Text = {};  // text types
  std::optional<UINT64> Number = {};        // converted types
};

class Validation : public ::testing::Test {
 protected:
  TestFirmware Fw;

  BOOLEAN Validate(const DIAG_MODULE_DESCRIPTOR *Descriptor, const char16_t *Test, const std::vector<Given> &Options) {
    for (const Given &Option : Options) DiagAddOption(Option.Name, Option.Value);
    return DiagValidateTestArguments(Descriptor, Test);
  }
};

// ---- The module's own table ----

TEST_F(Validation, ListDevicesDeclaresNothingAndAddsNothing) {
  EXPECT_TRUE(Validate(&gDiagModuleDescriptor, u"listdevices", {}));
  EXPECT_EQ(DiagOptionCount(), 0u);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
}

TEST_F(Validation, DefaultsAreAddedInDeclarationOrderAndConverted) {
  EXPECT_TRUE(Validate(&gDiagModuleDescriptor, u"hostadaptertest", {}));
  ASSERT_EQ(DiagOptionCount(), 4u);
  const DIAG_OPTION *Retries = DiagFindOption(u"-Retries", 0);
  const DIAG_OPTION *Timeout = DiagFindOption(u"-TimeoutBeforeRetry", 0);
  const DIAG_OPTION *Index = DiagFindOption(u"-Index", 0);
  const DIAG_OPTION *Path = DiagFindOption(u"-DevicePath", 0);
  ASSERT_TRUE(Retries && Timeout && Index && Path);
  // Entries stay in the order in which they were added.
  EXPECT_LT(Retries, Timeout);
  EXPECT_LT(Timeout, Index);
  EXPECT_LT(Index, Path);
  EXPECT_EQ(Retries->Value, 0u);
  EXPECT_EQ(Timeout->Value, 0u);
  EXPECT_EQ(Index->Value, 1023u);
  EXPECT_EQ(std::u16string(DiagOptionText(Path)), u"NULL");
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
}

struct ModuleCase {
  const char *What;
  const char16_t *Test;
  std::vector<Given> Options;
  bool Accepted;
  std::vector<std::u16string> Lines;
  const char16_t *Checked = nullptr;  // option whose first entry is checked
  std::optional<UINT64> Number = {};
};

TEST_F(Validation, ModuleTableCases) {
  const std::vector<ModuleCase> Cases = {
      {"PortCount below its minimum", u"interactiveporttest", {{u"-PortCount", u"0"}}, false,
       {u"Option -PortCount argument should be above minimum value of 1\r\n"}},
      {"PortCount at its minimum", u"interactiveporttest", {{u"-PortCount", u"1"}}, true, {}, u"-PortCount", 1},
      {"Retries with a trailing letter", u"portcounttest", {{u"-Retries", u"3x"}}, false,
       {u"Integer argument required for -Retries option ('3x' was given)\r\n"}},
      {"12A3 stops at its A", u"portcounttest", {{u"-Retries", u"12A3"}}, false,
       {u"Integer argument required for -Retries option ('12A3' was given)\r\n"}},
      {"hexadecimal by prefix", u"portcounttest", {{u"-Retries", u"0x10"}}, true, {}, u"-Retries", 16},
      {"hexadecimal by suffix", u"portcounttest", {{u"-Retries", u"10h"}}, true, {}, u"-Retries", 16},
      {"empty text is no integer", u"portcounttest", {{u"-MinimumPortsToPass", u""}}, false,
       {u"Integer argument required for -MinimumPortsToPass option ('' was given)\r\n"}},
      {"negative number, low 32 bits", u"detectall", {{u"-PortsInUse", u"-2"}}, true, {}, u"-PortsInUse",
       0xFFFFFFFEu},
      {"Index without a value takes its default", u"detectdevicetest", {{u"-Index", nullptr}}, true, {}, u"-Index",
       1023},
      {"an undeclared option is not looked at", u"hostadaptertest", {{u"-PortsInUse", u"junk"}}, true, {}},
      {"test name in any capitals", u"PoRtCoUnTtEsT", {{u"-MinimumPortsToPass", u"3"}}, true, {},
       u"-MinimumPortsToPass", 3},
      {"every occurrence is checked", u"portcounttest", {{u"-Retries", u"1"}, {u"-Retries", u"x"}}, false,
       {u"Integer argument required for -Retries option ('x' was given)\r\n"}},
      {"unknown test", u"nosuch", {}, false, {u"Unknown Test nosuch selected\r\n"}},
      {"no test name", u"", {{u"-Retries", u"1"}}, false, {u"Unknown Test  selected\r\n"}},
      {"execution mode text is kept", u"interactiveporttest", {{u"-ExecutionMode", u"Field"}}, true, {}},
  };
  for (const ModuleCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    DiagClearOptions();
    Fw.Clear();
    EXPECT_EQ(Validate(&gDiagModuleDescriptor, Case.Test, Case.Options), Case.Accepted ? TRUE : FALSE);
    EXPECT_EQ(Fw.Lines, Case.Lines) << Fw.Output();
    if (Case.Checked != nullptr) {
      const DIAG_OPTION *Option = DiagFindOption(Case.Checked, 0);
      ASSERT_NE(Option, nullptr);
      EXPECT_EQ(Option->Value, *Case.Number);
    }
  }
  // The undeclared option kept its text: it was neither converted nor checked.
  DiagClearOptions();
  std::u16string Junk = u"junk";
  DiagAddOption(u"-PortsInUse", Junk.c_str());
  EXPECT_TRUE(DiagValidateTestArguments(&gDiagModuleDescriptor, u"hostadaptertest"));
  EXPECT_EQ(DiagOptionText(DiagFindOption(u"-PortsInUse", 0)), Junk.c_str());
}

// ---- Declarations the module's table does not use: lists, upper bounds, required,
// booleans, 64-bit numbers, text bounds, and a test that declares nothing ----

constexpr const CHAR16 *kColours[] = {u"Red", u"Green", nullptr};
constexpr DIAG_ARGUMENT kStrictArguments[] = {
    {u"-Key", u"key", DIAG_ARG_STR, nullptr, nullptr, nullptr, nullptr, TRUE},
    {u"-Colour", u"colour", DIAG_ARG_STR, u"Red", nullptr, nullptr, kColours, FALSE},
    {u"-Level", u"level", DIAG_ARG_INT, u"5", u"-2", u"7", nullptr, FALSE},
    {u"-Size", u"size", DIAG_ARG_UINT64, u"50", u"2", u"100", nullptr, FALSE},
    {u"-Verbose", u"verbose", DIAG_ARG_BOOL, u"no", nullptr, nullptr, nullptr, FALSE},
    {u"-Word", u"word", DIAG_ARG_STR, u"m", u"b", u"x", nullptr, FALSE},
    {u"-Flag", u"flag", DIAG_ARG_NONE, nullptr, nullptr, nullptr, nullptr, FALSE},
    {nullptr, nullptr, DIAG_ARG_NONE, nullptr, nullptr, nullptr, nullptr, FALSE},
};
constexpr DIAG_ARGUMENT kOddArguments[] = {
    {u"-Odd", u"bounds the wrong way round", DIAG_ARG_INT, u"3", u"5", u"1", nullptr, FALSE},
    {u"-After", u"never reached", DIAG_ARG_INT, u"1", nullptr, nullptr, nullptr, FALSE},
    {nullptr, nullptr, DIAG_ARG_NONE, nullptr, nullptr, nullptr, nullptr, FALSE},
};
constexpr DIAG_TEST kOtherTests[] = {
    {u"Strict", u"strict", kStrictArguments},
    {u"Odd", u"odd", kOddArguments},
    {u"Bare", u"declares nothing", nullptr},
    {nullptr, nullptr, nullptr},
};
DIAG_MODULE_DESCRIPTOR gOther = {u"Other", u"Other.efi", {}, kOtherTests};

struct OtherCase {
  const char *What;
  const char16_t *Test;
  std::vector<Given> Options;
  bool Accepted;
  std::vector<std::u16string> Lines;
  std::vector<Entry> Entries = {};  // checked by name, first occurrence
};

TEST_F(Validation, DeclarationCases) {
  const std::u16string Long(130, u'g');
  const std::vector<OtherCase> Cases = {
      {"required option missing", u"strict", {}, false, {u"Missing mandatory option -Key\r\n"}},
      {"required option without a value and no default", u"strict", {{u"-Key", nullptr}}, false,
       {u"Missing argument for -Key option\r\n"}},
      {"defaults of every type", u"strict", {{u"-Key", u"k"}}, true, {},
       {{u"-Key", u"k", {}},
        {u"-Colour", u"Red", {}},
        {u"-Level", {}, 5},
        {u"-Size", {}, 50},
        {u"-Verbose", {}, FALSE},
        {u"-Word", u"m", {}}}},
      {"allowed value in other capitals", u"strict", {{u"-Key", u"k"}, {u"-Colour", u"gREEN"}}, true, {},
       {{u"-Colour", u"gREEN", {}}}},
      {"value outside the list", u"strict", {{u"-Key", u"k"}, {u"-Colour", u"Blue"}}, false,
       {u"option Blue for argument -Colour is not within list of allowed values\r\n"}},
      {"value too long for the comparison", u"strict", {{u"-Key", u"k"}, {u"-Colour", Long.c_str()}}, false,
       {u"option " + Long + u" for argument -Colour is not within list of allowed values\r\n"}},
      {"signed value below its minimum", u"strict", {{u"-Key", u"k"}, {u"-Level", u"-3"}}, false,
       {u"Option -Level argument should be above minimum value of -2\r\n"}},
      {"signed value above its maximum", u"strict", {{u"-Key", u"k"}, {u"-Level", u"8"}}, false,
       {u"Option -Level argument should be below maximum value of 7\r\n"}},
      {"signed values at both bounds", u"strict", {{u"-Key", u"k"}, {u"-Level", u"-2"}, {u"-Level", u"7"}}, true,
       {}},
      {"64-bit value below", u"strict", {{u"-Key", u"k"}, {u"-Size", u"1"}}, false,
       {u"Option -Size argument should be above minimum value of 2\r\n"}},
      {"64-bit value above", u"strict", {{u"-Key", u"k"}, {u"-Size", u"0x65"}}, false,
       {u"Option -Size argument should be below maximum value of 100\r\n"}},
      {"64-bit value at its maximum", u"strict", {{u"-Key", u"k"}, {u"-Size", u"100"}}, true, {},
       {{u"-Size", {}, 100}}},
      {"boolean word in capitals", u"strict", {{u"-Key", u"k"}, {u"-Verbose", u"YES"}}, true, {},
       {{u"-Verbose", {}, TRUE}}},
      {"not a boolean word", u"strict", {{u"-Key", u"k"}, {u"-Verbose", u"maybe"}}, false,
       {u"Boolean argument required for -Verbose option ('maybe' was given)\r\n"}},
      {"text below its bound", u"strict", {{u"-Key", u"k"}, {u"-Word", u"a"}}, false,
       {u"Option -Word argument should be above minimum value of b\r\n"}},
      {"text above its bound", u"strict", {{u"-Key", u"k"}, {u"-Word", u"z"}}, false,
       {u"Option -Word argument should be below maximum value of x\r\n"}},
      {"text bounds ignore case", u"strict", {{u"-Key", u"k"}, {u"-Word", u"B"}}, true, {}},
      {"flag without a value", u"strict", {{u"-Key", u"k"}, {u"-Flag", nullptr}}, true, {}},
      {"both bounds fail: both lines, then the verdict", u"odd", {}, false,
       {u"Option -Odd argument should be above minimum value of 5\r\n",
        u"Option -Odd argument should be below maximum value of 1\r\n"},
       {{u"-Odd", {}, 3}}},
      {"a test that declares nothing", u"bare", {{u"-Anything", u"x"}}, true,
       {u"test bare carries no known arguments\r\n"}},
  };
  for (const OtherCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    DiagClearOptions();
    Fw.Clear();
    EXPECT_EQ(Validate(&gOther, Case.Test, Case.Options), Case.Accepted ? TRUE : FALSE);
    EXPECT_EQ(Fw.Lines, Case.Lines) << Fw.Output();
    for (const Entry &Expected : Case.Entries) {
      const DIAG_OPTION *Option = DiagFindOption(Expected.Name.c_str(), 0);
      ASSERT_NE(Option, nullptr) << Utf8(Expected.Name);
      if (Expected.Text) {
        EXPECT_EQ(Utf8(DiagOptionText(Option)), Utf8(*Expected.Text)) << Utf8(Expected.Name);
      }
      if (Expected.Number) {
        EXPECT_EQ(Option->Value, *Expected.Number) << Utf8(Expected.Name);
      }
    }
  }
  // Validation stops at the first failing option: the declaration after -Odd got no default.
  EXPECT_EQ(DiagFindOption(u"-After", 0), nullptr);
}

TEST(ValidationLookups, FindTestArgumentOptionAndAllowedValues) {
  TestFirmware Fw;
  EXPECT_EQ(DiagFindTest(nullptr, u"strict"), nullptr);
  EXPECT_EQ(DiagFindTest(kOtherTests, u"STRICT"), &kOtherTests[0]);
  EXPECT_EQ(DiagFindTest(kOtherTests, u"stric"), nullptr);
  EXPECT_EQ(DiagFindArgument(gDiagFrameworkOptions, u"-CATALOG"), &gDiagFrameworkOptions[3]);
  EXPECT_EQ(DiagFindArgument(gDiagFrameworkOptions, u"-?"), nullptr);
  EXPECT_EQ(DiagFindArgument(nullptr, u"-help"), nullptr);
  EXPECT_FALSE(DiagIsAllowedValue(nullptr, u"Red"));
  EXPECT_TRUE(DiagIsAllowedValue(kColours, u"red"));
  EXPECT_FALSE(DiagIsAllowedValue(kColours, u"Re"));

  DIAG_OPTION *First = DiagAddOption(u"-Index", u"1");
  DiagAddOption(u"-Retries", u"2");
  DIAG_OPTION *Second = DiagAddOption(u"-index", u"3");
  EXPECT_EQ(DiagFindOption(u"-INDEX", 0), First);
  EXPECT_EQ(DiagFindOption(u"-INDEX", 1), Second);
  EXPECT_EQ(DiagFindOption(u"-INDEX", 2), nullptr);
  DiagClearOptions();
  EXPECT_EQ(DiagOptionCount(), 0u);
  EXPECT_EQ(DiagFindOption(u"-Index", 0), nullptr);
}

TEST(ValidationLookups, OptionListHoldsSixtyFourEntries) {
  TestFirmware Fw;
  for (UINTN Index = 0; Index < DIAG_MAX_OPTIONS; Index++) {
    ASSERT_NE(DiagAddOption(u"-Retries", u"1"), nullptr);
  }
  EXPECT_EQ(DiagAddOption(u"-Retries", u"1"), nullptr);
  EXPECT_EQ(DiagOptionCount(), DIAG_MAX_OPTIONS);
  // A test whose default no longer fits is refused rather than half-validated.
  EXPECT_FALSE(DiagValidateTestArguments(&gDiagModuleDescriptor, u"hostadaptertest"));
  DiagClearOptions();
}

TEST(ValidationLookups, BooleanWords) {
  TestFirmware Fw;
  struct Row {
    const char16_t *Text;
    EFI_STATUS Status;
    BOOLEAN Result;
  };
  const Row Rows[] = {
      {nullptr, EFI_SUCCESS, FALSE}, {u"", EFI_SUCCESS, FALSE},     {u"False", EFI_SUCCESS, FALSE},
      {u"0", EFI_SUCCESS, FALSE},    {u"NO", EFI_SUCCESS, FALSE},   {u"true", EFI_SUCCESS, TRUE},
      {u"1", EFI_SUCCESS, TRUE},     {u"YES", EFI_SUCCESS, TRUE},   {u"y", EFI_INVALID_PARAMETER, 7},
      {u"2", EFI_INVALID_PARAMETER, 7}, {u"on", EFI_INVALID_PARAMETER, 7},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Text == nullptr ? "NULL" : Utf8(R.Text));
    BOOLEAN Result = 7;  // untouched on failure
    EXPECT_EQ(DiagParseBoolean(R.Text, &Result), R.Status);
    EXPECT_EQ(Result, R.Result);
  }
}

}  // namespace

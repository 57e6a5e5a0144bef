// The field tool FwInfo.efi run in the emulated firmware as the Shell runs it, and its
// standard-format output read back into rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/Harness.h"
#include "platform/host/ShellApplication.h"
#include "platform/host/Text.h"

namespace fieldtool {

struct ToolRun {
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Text;                            // the console text of the run
  std::vector<std::vector<std::string>> Rows;  // standard-format rows: table name, then values
  // The rows of one table, without the table name.
  std::vector<std::vector<std::string>> Table(const std::string &Name) const {
    std::vector<std::vector<std::string>> Out;
    for (const auto &R : Rows)
      if (!R.empty() && R[0] == Name) Out.emplace_back(R.begin() + 1, R.end());
    return Out;
  }
};

// One standard-format line: Name,"value",... with ^ escaping a quote or a caret.
inline std::vector<std::string> SfoFields(const std::string &Line) {
  std::vector<std::string> Fields;
  size_t I = Line.find(',');
  Fields.push_back(Line.substr(0, I));
  while (I != std::string::npos && I < Line.size()) {
    if (Line[I] != ',' || I + 1 >= Line.size() || Line[I + 1] != '"') return {};
    std::string Value;
    size_t J = I + 2;
    for (; J < Line.size() && Line[J] != '"'; ++J) {
      if (Line[J] == '^' && J + 1 < Line.size()) ++J;
      Value += Line[J];
    }
    Fields.push_back(Value);
    I = J + 1;
    if (I >= Line.size()) break;
  }
  return Fields;
}

// Runs "fwinfo ARGS..." on the harness's firmware. The pool must be as it was after the run.
inline ToolRun RunTool(host::Harness &H, const std::vector<std::string> &Args, bool Shell = true,
                       bool PoolMayGrow = false) {
  std::vector<std::u16string> Words = {u"fwinfo"};
  for (const auto &A : Args) Words.push_back(host::Utf16(A));
  const size_t Start = H.ConOutText().size();
  const auto Before = H.PoolSnapshot();
  host::ShellApplication App(H.Fw(), H.DeviceHandle(), u"\\EFI\\Tools\\FwInfo.efi",
                             host::ShellApplication::FwInfoPath(), "FwInfoMain");
  std::string Error;
  ToolRun R;
  R.Status = App.Run(Words, &Error, Shell);
  EXPECT_TRUE(Error.empty()) << Error;
  R.Text = H.ConOutText().substr(Start);
  if (!PoolMayGrow) {
    EXPECT_EQ(H.PoolChangesSince(Before), std::vector<std::string>{}) << R.Text;
  }
  std::string Line;
  for (char C : R.Text) {
    if (C == '\n') {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.find(",\"") != std::string::npos) R.Rows.push_back(SfoFields(Line));
      Line.clear();
    } else {
      Line += C;
    }
  }
  return R;
}

}  // namespace fieldtool

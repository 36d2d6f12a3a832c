// isomesh-check: reads the inputs of a run in the current folder as a run would, writes nothing,
// and says in plain words what a run would make of them; exit status 1 when it would not do
// what they most likely mean.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "findings.h"
#include "platform/platform.h"
#include "run_inputs.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr size_t kFieldBytesScanned = size_t(1) << 20;   // enough for the header and line ends
constexpr size_t kTableBytesScanned = size_t(64) << 20;

}  // namespace

// Up to limit bytes of the file; false when it cannot be opened. Only a regular file is opened,
// and without waiting: a pipe with no writer, a device or a folder is taken as absent, as a run's
// loaders refuse it.
static bool readStart(const std::string& path, size_t limit, std::string& bytes) {
  platform::File file;
  if (platform::OpenShared(path.c_str(), file) != 0) return false;
  bytes.resize(limit);
  size_t done = 0;
  for (size_t got = 1; done < limit && got != 0; done += got)
    if (platform::ReadAt(file, int64_t(done), reinterpret_cast<unsigned char*>(bytes.data() + done), limit - done,
                         got) != 0)
      break;
  bytes.resize(done);
  (void)platform::Close(file);
  return true;
}

// The answer in apostrophes, as a run reads a name with separators whole.
static std::string inApostrophes(const std::string& name) {
  std::string text = "'";
  for (char c : name) {
    text += c;
    if (c == '\'') text += '\'';
  }
  return text + "'";
}

int main(int argc, char** argv) {
  CLI::App app{"Reads matcon.dat, Velmoran.txt and FIELD_FILE in the current folder exactly as a run of\n"
               "isomesh would, writes nothing, and reports what the run would make of them. Exit status 0\n"
               "when a run would do what the inputs most likely mean, 1 with the findings otherwise."};
  app.name("isomesh-check");
  std::string typed;
  app.add_option("FIELD_FILE", typed, "the field file's name, as it would be typed at the prompt")->required();
  // The argument library reports a usage error by throwing; it is caught here, at its edge.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kUsageStatus;
  }
  if (typed.empty()) {
    std::fputs("isomesh-check: FIELD_FILE is empty; give the name typed at the prompt\n", stderr);
    return kUsageStatus;
  }

  // A name that a run would cut short at a separator is checked as meant, in apostrophes, and
  // the cut reported.
  std::string promptName;
  checker::PromptName(typed, promptName);
  std::string answer = typed;
  bool cutAtSeparator = !promptName.empty() && promptName != typed && typed.size() <= checker::kNameLength &&
                        typed.front() != '\'' && typed.front() != '"';
  if (cutAtSeparator) answer = inApostrophes(typed);

  checker::RunFacts facts;
  checker::GatherRunFacts(answer, facts);
  facts.typedName = typed;
  facts.promptName = promptName;

  checker::InputTexts texts;
  std::string fieldName;
  checker::PromptName(answer, fieldName);
  texts.fieldPath = fieldName;
  texts.caseTablePresent = readStart("matcon.dat", kTableBytesScanned, texts.caseTable);
  texts.levelListPresent = readStart("Velmoran.txt", kTableBytesScanned, texts.levelList);
  texts.fieldPresent = !fieldName.empty() && readStart(fieldName, kFieldBytesScanned, texts.field);

  checker::Report report;
  checker::AnalyseRun(facts, texts, report);
  // Names and diagnostics come from the files and the answer: they are shown, never let act on
  // the terminal.
  for (const std::string& line : report.lines) std::printf("%s\n", checker::Printable(line).c_str());
  for (const std::string& note : report.notes) std::printf("Note: %s\n", checker::Printable(note).c_str());
  if (report.findings.empty()) {
    std::printf("No findings: a run would do what these inputs look meant to do.\n");
    return 0;
  }
  std::printf("%zu finding%s:\n", report.findings.size(), report.findings.size() == 1 ? "" : "s");
  for (const std::string& finding : report.findings) std::printf("- %s\n", checker::Printable(finding).c_str());
  return 1;
}

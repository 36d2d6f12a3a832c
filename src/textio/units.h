// Units: numbered connections to files plus the two console units, with their buffers, and the
// framing of text records in the file and console layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "textio/console.h"
#include "textio/failure.h"

constexpr int32_t kHighestUnitNumber = 32767;
constexpr int32_t kConsoleOutputUnit = -1;   // addressed as the console, shown as "*"
constexpr int32_t kConsoleInputUnit = -2;
constexpr int32_t kNoUnit = -3;              // a failure that concerns no unit
constexpr size_t kWriteBufferBytes = 8192;
constexpr size_t kReadBufferBytes = 8192;
constexpr int kMaxKeptFiles = 64;   // the run's inputs, its message file and standard streams

// One connected unit; what it holds is the text layer's own (textio/unit_state.h).
struct TextUnit;
struct MemoryFile;

// The units of one run: the connected units, the console they share, the statement in
// progress and the files the run reads.
struct Units {
  ConsoleState* console = nullptr;                    // the run's console, set by its owner
  TextUnit* head = nullptr;                           // most recently connected first
  // kHighestUnitNumber + 1 slots, made at the first numbered connection (a run without one, a
  // tool's, costs nothing).
  std::unique_ptr<TextUnit*[]> byNumber;
  TextUnit* consoleOutput = nullptr;
  TextUnit* consoleInput = nullptr;
  bool statementActive = false;
  Failure lostUnit;              // the unit whose open or close failed last, as a diagnostic names it
  // Files no "replace" opening of this run may replace: those it has opened as "old", and those
  // its owner keeps (the message file, the files behind the standard streams).
  platform::FileId keptFiles[kMaxKeptFiles];
  int keptFileCount = 0;
  // The files of claimed units already closed, still held with exclusive use until CloseAllUnits
  // (kHighestUnitNumber + 1 slots, made at the first).
  std::unique_ptr<platform::File[]> heldFiles;
  int32_t heldFileCount = 0;
};

// How OpenUnit connects a unit: Old, to an existing file; Replace, to a new, empty file in place
// of any file of that name.
enum class OpenStatus { Old, Replace };

// Connects unitNumber to the file called name (nameLength bytes, trimmed here) with status Old or
// Replace. Returns 0, or an error number with the unit left unconnected.
[[nodiscard]] int OpenUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                           OpenStatus status);
[[nodiscard]] int OpenUnit(Units& units, int32_t unitNumber, const char* name, OpenStatus status);
// OpenUnit for a caller that takes the old file of a "replace" opening: when the old file was
// deleted but is still open it comes back in retired (else kNoFile), whatever the status returned,
// for the caller to close with platform::CloseRemoved where it suits it (closing gives its space
// back, long for a large file). OpenUnit without it closes such a file at once.
[[nodiscard]] int OpenUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                           OpenStatus status, platform::File& retired);

// A name claimed for a unit before any old file is deleted: ClaimUnitName, then OpenClaimedUnit
// or ReleaseUnitName.
struct NameClaim {
  platform::File file = platform::kNoFile;   // kNoFile: nothing claimed
  bool created = false;                      // the claim made the file, new and empty
};

// The first half of OpenUnit with status Replace, for a caller that claims many names before it
// deletes any old file: checks unitNumber and name (nameLength bytes, trimmed here) as OpenUnit
// does, the kept files included, and claims the file the name leads to with exclusive use,
// deleting nothing. Returns 0 and the claim, or an error number with nothing claimed and the
// unit's details kept for its diagnostic (UnitFailure).
[[nodiscard]] int ClaimUnitName(Units& units, int32_t unitNumber, const char* name,
                                size_t nameLength, NameClaim& claim);
// The second half: connects unitNumber to the new, empty file of the claimed name, as OpenUnit
// with status Replace and retired does. The unit's file stays held with exclusive use after the
// unit is closed, until CloseAllUnits. The claim is used up either way. Returns 0, or an error
// number with the unit left unconnected.
[[nodiscard]] int OpenClaimedUnit(Units& units, int32_t unitNumber, const char* name,
                                  size_t nameLength, NameClaim& claim, platform::File& retired);
// Gives a claim up unused: a file that the claim made is deleted again, an old one stays as it was.
void ReleaseUnitName(const char* name, size_t nameLength, NameClaim& claim);

// Connects unitNumber to a file in memory, as OpenUnit connects it to an existing file with
// status "old": reads start at its first byte, and writes go into it. name (cut to
// kMaxFileNameBytes) is the unit's file name in diagnostics. Returns 0, or an error number with
// the unit left unconnected.
[[nodiscard]] int OpenMemoryUnit(Units& units, int32_t unitNumber, MemoryFile& memory,
                                 const char* name);

// Writes out what the unit holds and disconnects it; an unconnected unit is left alone.
// Returns 0 or an error number; the unit is disconnected either way.
[[nodiscard]] int CloseUnit(Units& units, int32_t unitNumber);

// Closes every connected unit, the most recently connected first, the console units included.
// Returns 0 or the first error number met; every unit is disconnected, the held files are let go
// and the kept files are forgotten either way.
[[nodiscard]] int CloseAllUnits(Units& units);

// Keeps the file from being replaced by any "replace" opening until CloseAllUnits.
void KeepFile(Units& units, const platform::FileId& id);

// Whether the unit (a number or a console unit) is connected.
bool UnitConnected(const Units& units, int32_t unitNumber);
// The bytes that the file system of a connected file unit's file can still take, into byteCount.
// Returns false when they cannot be had (no such unit, a file in memory, the system's refusal).
[[nodiscard]] bool UnitFreeSpace(const Units& units, int32_t unitNumber, uint64_t& byteCount);
// The number of the most recently connected unit (a console unit's own number), or kNoUnit when
// none is connected.
int32_t MostRecentUnitNumber(const Units& units);

// The record stream of a file unit: whole records rendered by the caller, in the plain layout
// (each ending in CR LF), handed over in runs. The unit writes each 8192-byte buffer at its offset
// exactly where it fills, as it does for records written one by one, so the write calls are the
// same whoever renders the records.

// Where the next record of a file unit lands.
struct RecordPlace {
  int64_t fileOffset = 0;     // of the record's first byte
  int64_t recordsBegun = 0;   // records begun on the unit before it
};

// The place of the next record on unitNumber. Returns 0, or kUnitNotConnected when the unit is
// not a connected file unit of the plain layout that takes runs of records.
[[nodiscard]] int NextRecordPlace(const Units& units, int32_t unitNumber, RecordPlace& place);

// Appends recordCount whole records of recordBytes bytes each (line ends included) from records
// to the file unit, the unit's records begun counted with them. Returns 0, or an error number:
// the unit's, or the failed write's, with the records begun counted up to the failure (the one
// whose bytes reached the buffer that failed to go out included) and the bytes not written
// standing in the unit's buffer, as the same records written one by one leave them.
[[nodiscard]] int AppendRecords(Units& units, int32_t unitNumber, const unsigned char* records,
                                int64_t recordCount, int64_t recordBytes);

// One free-form record holding the text (all length bytes, trailing blanks included).
[[nodiscard]] int WriteTextRecord(Units& units, int32_t unitNumber, const char* text, size_t length);
[[nodiscard]] int WriteTextRecord(Units& units, int32_t unitNumber, const char* text);
// One free-form record with no items.
[[nodiscard]] int WriteEmptyRecord(Units& units, int32_t unitNumber);

// Marks the start and the end of an input or output statement (a second one in progress is an
// error for OpenUnit and the record operations).
void BeginStatement(Units& units);
void EndStatement(Units& units);
bool StatementInProgress(const Units& units);

// The failure of errorNumber on a unit, with what a diagnostic says of it: a connected unit's
// name, number and record count, or the one whose open or close failed last; no unit otherwise.
Failure UnitFailure(const Units& units, int32_t unitNumber, int errorNumber);

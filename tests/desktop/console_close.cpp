// Does to a running program what Windows does when the user closes its console window: delivers
// CTRL_CLOSE_EVENT on a thread started in the process at the system's control routine (as the
// console host does for every process of the console), waits the five seconds that Windows
// gives, and ends the process if it is still running then.
//   console_close.exe PROGRAM.exe
// Prints how long the program took to end, in milliseconds. Exit status: 0 it ended by itself in
// time, 4 it had to be ended, 2 no such process, 1 anything else.
#include "running_process.h"

#include <cstdio>

constexpr DWORD kGraceMilliseconds = 5000;

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  DWORD id = ProcessNamed(argv[1]);
  if (id == 0) return 2;
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (process == nullptr || routine == nullptr) return 1;
  ULONGLONG start = GetTickCount64();
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                     reinterpret_cast<void*>(uintptr_t(CTRL_CLOSE_EVENT)), 0, nullptr);
  if (thread == nullptr) return 1;
  CloseHandle(thread);
  DWORD waited = WaitForSingleObject(process, kGraceMilliseconds);
  std::printf("%llu\n", GetTickCount64() - start);
  if (waited == WAIT_OBJECT_0) return 0;
  TerminateProcess(process, STATUS_CONTROL_C_EXIT);
  return 4;
}

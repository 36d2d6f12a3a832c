// The tests' nothrow allocations: each `new (std::nothrow)` of the program is counted, and the Nth
// one can be made to fail as an exhausted heap would, so every allocation point can be reached.
#pragma once

// Arms the Nth nothrow allocation from now on to fail (1: the next one); 0 disarms. With
// persistent, every one from the Nth on fails. Resets the count either way.
void ArmAllocationFault(int failOnAllocation, bool persistent = false);
// Nothrow allocations since the last ArmAllocationFault.
int AllocationCount();
// Whether an armed allocation has failed since the last ArmAllocationFault.
bool AllocationFailed();
// When set, called at each failing allocation, as it fails (nullptr: nothing is called).
void SetAllocationFailureHook(void (*hook)());

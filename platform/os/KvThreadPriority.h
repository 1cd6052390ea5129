#pragma once
// The scheduling priority of the calling thread, as the system's nice value
// (-20 most favoured .. 19 least). Each thread has its own; a new thread
// starts with its creator's.

// The calling thread's nice value.
int KvThreadNice();
// The nice value of the process's main thread: the program's own priority.
int KvProgramNice();
// Sets the calling thread's nice value (clamped to the range). Lowering the
// priority is always allowed; raising it needs privileges: false when the
// system refused, the thread keeps its value.
bool KvSetThreadNice(int Nice);

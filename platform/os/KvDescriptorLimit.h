#pragma once
// The number of descriptors the process may hold. A program that serves
// many connections (each holds a socket and a wake-up event) raises its
// soft limit to the hard one at start, as servers do: the common soft
// limit of 1024 would refuse its 500th connection.

// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit in force afterwards (-1 when it cannot be read).
long KvRaiseDescriptorLimit();

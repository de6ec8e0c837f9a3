// How many file descriptors the process may open, and how many it has.
#pragma once

namespace lumaxo::util {

// Raises the soft limit on open descriptors to the hard limit (desktops start
// programs at 1,024 while allowing far more). Returns the soft limit in force
// afterwards.
long RaiseDescriptorLimit();

// The soft limit on open descriptors now.
long DescriptorLimit();

// The lowest descriptor number free now, or -1 when none is (`open` is any
// descriptor the process holds, to duplicate for the look). The system
// always hands out the lowest free number, so this is at least the number of
// descriptors open: a cheap, live measure of how close the process is to its
// limit.
long LowestFreeDescriptor(int open);

}  // namespace lumaxo::util

// How many processors this process may run on: what sizes the worker pools and the thread
// counts given to the speech, diarisation and language-model tools.
#pragma once

namespace tw::processors {

// The processors in the calling thread's affinity mask (as nproc counts them): under
// taskset, a container's or a cgroup's cpuset this is fewer than the machine has. At least 1.
unsigned usable();

}  // namespace tw::processors

// The processor time a Linux control group grants this process, as a number
// of processors: a quota of q microseconds in every period of p allows q / p
// processors' worth of running, whatever the affinity mask holds. Read from
// the files the kernel shows (/proc/self/cgroup, /proc/self/mountinfo, and
// cpu.max of cgroup v2 or cpu.cfs_quota_us and cpu.cfs_period_us of the v1
// cpu controller); elsewhere those files are missing and there is no limit.
#pragma once

#include <string>
#include <string_view>

namespace distance_matrix::detail {

// The processors a quota of quota microseconds per period allows: quota /
// period rounded up (1.5 processors' worth keeps two busy part of the time),
// at least 1. 0, no limit, unless both are positive.
unsigned processors_of_quota(long long quota, long long period) noexcept;

// The processors a cgroup v2 cpu.max text allows: "QUOTA PERIOD" (a line,
// as the kernel writes it) as processors_of_quota; 0 for "max PERIOD" (no
// limit) and for any text of another form.
unsigned processors_of_cpu_max(std::string_view text) noexcept;

// The same for the cgroup v1 files cpu.cfs_quota_us ("-1": no limit) and
// cpu.cfs_period_us.
unsigned processors_of_cfs(std::string_view quota, std::string_view period) noexcept;

// The least number of processors that the process's cgroup and each cgroup
// above it allow, under cgroup v2 and the v1 cpu controller alike; 0 when
// none sets a quota or the files cannot be read. root is prefixed to every
// path read: "" for the system's files, a folder that holds proc/self/...
// and the mount points below it for the tests.
unsigned cgroup_processor_limit(const std::string& root);

} // namespace distance_matrix::detail

"""Peak resident memory of the running process image, for the benchmarks' child processes.

The benchmarks prepend this file's text to the code their children run: VmHWM
starts afresh at exec, unlike ru_maxrss, which keeps the parent's high-water mark.
"""


def peak_rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")

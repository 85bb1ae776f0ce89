"""Whether this process runs under AddressSanitizer (scripts/sanitize preloads its runtime)."""


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()

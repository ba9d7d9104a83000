#!/usr/bin/python3
"""Checks the dynamic symbol table of librelaygate.so.

The library must export its public interface and nothing of its insides: no
gSOAP runtime or contract code (another gSOAP module in the host process
would otherwise bind to it), no internal class, no instantiation of the
standard library, no copy of Boost's inline code.  Usage: check_exports.py <nm> <library>
"""

import re
import subprocess
import sys

# Every one of these must be exported.
REQUIRED = [
    r"Relaygate::init\(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&\)",
    r"Relaygate::getDomainId(\[abi:cxx11\])?\(\)",
    r"Relaygate::shutdown\(\)",
    r"Relaygate::lastError(\[abi:cxx11\])?\(\)",
    r"MessageDispatcher::getInstance\(\)",
    r"MessageDispatcher::~MessageDispatcher\(\)",
    r"typeinfo for MessageDispatcher",
    r"vtable for MessageDispatcher",
    r"Singleton<_RelaygateBootstrap>::instance\(\)",
    r"Singleton<_RelaygateBootstrap>::m_instance",
    r"Singleton<_RelaygateBootstrap>::m_mutex",
    r"Singleton<_RelaygateReceiver>::instance\(\)",
    r"Singleton<_RelaygateReceiver>::m_instance",
    r"Singleton<_RelaygateReceiver>::m_mutex",
    r"UnencodedString::UnencodedString\(UnencodedString const&\)",
    r"UnencodedString::operator=\(UnencodedString const&\)",
    r"UnencodedString::~UnencodedString\(\)",
]

# The exported classes of the interface.
PUBLIC_CLASS = r"(Relaygate|MessageDispatcher|UnencodedString|IMessageSink|Singleton<_RelaygateBootstrap>|Singleton<_RelaygateReceiver>)"

# Everything exported must match one of these.
ALLOWED = [
    PUBLIC_CLASS + r"::.*",
    r"(typeinfo|typeinfo name|vtable|VTT) for " + PUBLIC_CLASS,
    r"guard variable for " + PUBLIC_CLASS + r"::.*",
    # Linker-provided markers.
    r"_init|_fini|_edata|_end|__bss_start",
]

# Named separately so that a failure says what leaked.
FORBIDDEN = [
    (r"(^|\W)soap_|^soap|stdsoap|gsoap", "gSOAP runtime or contract code"),
    (r"^namespaces$", "the contract's namespace table"),
    (r"ns[0-9]+__", "a wire class of the contract"),
    (r"RelaygateClientImpl|_RelaygateBootstrap::|_RelaygateReceiver::|RelaygateContext|SubscriptionTable",
     "an internal class"),
    (r"(^|\W)relaygate::", "an internal helper"),
    (r"^(\w+ )?(std|__gnu_cxx)::", "a standard library instantiation"),
    (r"^(\w+ )*(for )?boost::", "a copy of Boost's inline code"),
]


def exported_symbols(nm, library):
    output = subprocess.run([nm, "-D", "--defined-only", "-C", library], check=True,
                            stdout=subprocess.PIPE, universal_newlines=True).stdout
    symbols = set()
    for line in output.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.add(parts[2].strip())
        elif len(parts) == 2:
            symbols.add(parts[1].strip())
    return symbols


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    symbols = exported_symbols(sys.argv[1], sys.argv[2])
    problems = []
    for pattern in REQUIRED:
        if not any(re.fullmatch(pattern, s) for s in symbols):
            problems.append("missing export: " + pattern.replace("\\", ""))
    for symbol in sorted(symbols):
        for pattern, what in FORBIDDEN:
            if re.search(pattern, symbol):
                problems.append("exported %s: %s" % (what, symbol))
                break
        else:
            if not any(re.fullmatch(pattern, symbol) for pattern in ALLOWED):
                problems.append("exported outside the interface: " + symbol)
    for problem in problems:
        print(problem)
    print("%d exported symbols checked, %d problems" % (len(symbols), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

"""cmake --install into a temporary prefix, then use the installed package
as an outside user would: build against it with find_package and with
pkg-config, and run the installed programs against the installed
relaygated."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
from isolated_domain import IsolatedDomain, wait_until  # noqa: E402

BUILD_DIR = os.environ["RELAYGATE_BUILD_DIR"]
SOURCE_DIR = os.environ["RELAYGATE_SOURCE_DIR"]
CMAKE = os.environ["RELAYGATE_CMAKE"]
CXX = os.environ["RELAYGATE_CXX"]
VERSION = os.environ["RELAYGATE_VERSION"]
SANITIZE = os.environ.get("RELAYGATE_SANITIZE", "")
SANITIZE_FLAGS = ["-fsanitize=" + SANITIZE, "-fno-omit-frame-pointer"] if SANITIZE else []


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (shlex.join(args), result.returncode, result.stdout))
    return result.stdout


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relaygate-install-")
        cls.prefix = os.path.join(cls.root, "prefix")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.lib = os.path.join(cls.prefix, "lib")
        cls.bin = os.path.join(cls.prefix, "bin")
        # Programs built here must find the installed libraries only.
        cls.clean_env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH",)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        files = [
            "include/relaygate/RelaygateAll.h", "include/relaygate/MessageDispatcher.h",
            "include/relaygate/IMessageSink.h", "include/relaygate/Relaygate.h",
            "include/ombrix/LocalMessage.h", "include/ombrix/TextPayload.h", "include/ombrix/XmlPayload.h",
            "include/ombrix/DefaultConfigurationManager.h", "include/ombrix/OmbrixStarter.h",
            "bin/relaygate", "bin/relaygated",
            "lib/cmake/Relaygate/RelaygateConfig.cmake", "lib/cmake/Relaygate/RelaygateConfigVersion.cmake",
            "lib/pkgconfig/relaygate.pc", "lib/systemd/user/relaygated@.service",
        ]
        for name in files:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(self.path(name)))
        for name in ["bin/relaygate", "bin/relaygated"]:
            self.assertTrue(os.access(self.path(name), os.X_OK), name)

    def test_libraries_have_their_soname_links(self):
        major = VERSION.split(".")[0]
        for library in ["relaygate", "ombrix-message", "ombrix-config", "ombrix-starter"]:
            with self.subTest(library):
                base = self.path("lib", "lib%s.so" % library)
                self.assertEqual(os.readlink(base), "lib%s.so.%s" % (library, major))
                self.assertEqual(os.readlink(base + "." + major), "lib%s.so.%s" % (library, VERSION))
                self.assertTrue(os.path.isfile(base + "." + VERSION))
                dynamic = run(["readelf", "-d", base])
                self.assertIn("Library soname: [lib%s.so.%s]" % (library, major), dynamic)

    def test_installed_binaries_find_installed_libraries_only(self):
        for name in ["bin/relaygate", "bin/relaygated", "lib/librelaygate.so", "lib/libombrix-starter.so"]:
            with self.subTest(name):
                dynamic = run(["readelf", "-d", self.path(name)])
                paths = re.findall(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", dynamic)
                self.assertEqual(len(paths), 1, dynamic)
                self.assertTrue(paths[0].startswith("$ORIGIN"), paths[0])
                self.assertNotIn(BUILD_DIR, paths[0])
                resolved = run(["ldd", self.path(name)], env=self.clean_env)
                for library in re.findall(r"(lib(?:relaygate|ombrix-\w+)\.so\.\d+) => (\S+)", resolved):
                    self.assertEqual(os.path.realpath(os.path.dirname(library[1])), os.path.realpath(self.lib),
                                     resolved)

    def test_package_files_name_no_build_or_source_paths(self):
        for folder in ["lib/cmake/Relaygate", "lib/pkgconfig"]:
            for name in os.listdir(self.path(folder)):
                with self.subTest(name):
                    with open(self.path(folder, name)) as f:
                        text = f.read()
                    self.assertNotIn(BUILD_DIR, text)
                    self.assertNotIn(SOURCE_DIR, text)
                    # Export macros must import, not export, in outside code.
                    self.assertNotRegex(text, r"\w+_BUILDING")

    def test_contract_files_are_the_generated_wsdl_and_schemas(self):
        contract = self.path("share", "relaygate", "contract")
        wsdl = ElementTree.parse(os.path.join(contract, "Relaygate.wsdl")).getroot()
        self.assertEqual(wsdl.tag, "{http://schemas.xmlsoap.org/wsdl/}definitions")
        operations = {op.get("name") for op in wsdl.iter("{http://schemas.xmlsoap.org/wsdl/}operation")}
        self.assertIn("SendMessage", operations)
        self.assertIn("GetMessage", operations)
        for schema in ["ns1.xsd", "ns3.xsd"]:
            root = ElementTree.parse(os.path.join(contract, schema)).getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2001/XMLSchema}schema")

    def test_systemd_unit_starts_the_installed_service_host(self):
        with open(self.path("lib/systemd/user/relaygated@.service")) as f:
            unit = f.read()
        exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
        self.assertEqual(exec_start, [self.path("bin/relaygated") + " --domain %i --foreground"])
        # Run the unit's command line the way systemd would for an instance.
        with IsolatedDomain(self.path("bin/relaygate")) as env:
            service = subprocess.Popen(shlex.split(exec_start[0].replace("%i", env.domain)), env=env.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                up = wait_until(lambda: service.poll() is not None or env.lock_is_held())
                self.assertTrue(up and service.poll() is None, "relaygated did not come up")
                status = env.status()
                self.assertEqual((status["state"], status["port"], status["pid"]), ("up", env.port, service.pid))
            finally:
                service.send_signal(signal.SIGTERM)
                service.communicate(timeout=60)
            self.assertEqual(service.returncode, 0, service.stderr)
            self.assertFalse(env.lock_is_held())

    def build_with_find_package(self):
        build = os.path.join(self.root, "consumer-cmake")
        flags = " ".join(SANITIZE_FLAGS)
        run([CMAKE, "-S", os.path.join(HERE, "consumer"), "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
             "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_CXX_FLAGS=" + flags,
             "-DCMAKE_EXE_LINKER_FLAGS=" + flags], env=self.clean_env)
        run([CMAKE, "--build", build], env=self.clean_env)
        return os.path.join(build, "consumer_post")

    def build_with_pkg_config(self):
        env = dict(self.clean_env, PKG_CONFIG_PATH=os.path.join(self.lib, "pkgconfig"))
        self.assertEqual(run(["pkg-config", "--modversion", "relaygate"], env=env).strip(), VERSION)
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "relaygate"], env=env))
        program = os.path.join(self.root, "consumer-pkg-config")
        run([CXX, "-std=c++17"] + SANITIZE_FLAGS + [os.path.join(HERE, "consumer", "consumer_post.cpp"),
             "-o", program, "-Wl,-rpath," + self.lib] + flags, env=env)
        return program

    def test_outside_programs_post_to_an_installed_listener(self):
        programs = [("find_package", self.build_with_find_package()),
                    ("pkg-config", self.build_with_pkg_config())]
        # No service host named anywhere and the prefix not on PATH: the
        # installed starter has to find the installed relaygated itself.
        with IsolatedDomain(self.path("bin/relaygate")) as env:
            env.env["PATH"] = os.pathsep.join(p for p in env.env.get("PATH", "").split(os.pathsep)
                                              if os.path.realpath(p) != os.path.realpath(self.bin))
            env.env.pop("LD_LIBRARY_PATH", None)
            listener = env.listen(["installed"], "--count", str(len(programs)), "--timeout", "90", "--json")
            status = env.status()
            self.assertEqual(os.path.realpath("/proc/%d/exe" % status["pid"]),
                             os.path.realpath(self.path("bin/relaygated")))
            for name, program in programs:
                with self.subTest(name):
                    result = subprocess.run([program, env.domain, "installed", "built with " + name], env=env.env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=90)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "posted to port %d\n" % env.port)
            out, err = listener.communicate(timeout=120)
            self.assertEqual(listener.returncode, 0, err)
            self.assertEqual([json.loads(line)["payload"] for line in out.splitlines()],
                             ["built with " + name for name, _ in programs])


if __name__ == "__main__":
    unittest.main()

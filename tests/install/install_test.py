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
        # The API reference is installed when it has been built.
        cls.api_docs = shutil.which("doxygen") is not None
        if cls.api_docs:
            run([CMAKE, "--build", BUILD_DIR, "--target", "docs"])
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
            "share/man/man1/relaygate.1", "share/man/man8/relaygated.8",
            "share/bash-completion/completions/relaygate",
            "share/doc/relaygate/LICENSE", "share/doc/relaygate/README.md",
            "share/doc/relaygate/examples/CMakeLists.txt", "share/doc/relaygate/examples/poster.cpp",
            "share/doc/relaygate/examples/listener.cpp", "share/doc/relaygate/examples/stop_host.cpp",
        ]
        for name in files:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(self.path(name)))
        for name in ["bin/relaygate", "bin/relaygated"]:
            self.assertTrue(os.access(self.path(name), os.X_OK), name)

    def test_no_two_headers_differ_only_in_case(self):
        for folder in ["include/relaygate", "include/ombrix"]:
            with self.subTest(folder):
                names = os.listdir(self.path(folder))
                self.assertEqual(len({name.lower() for name in names}), len(names), names)
        self.assertFalse(os.path.exists(self.path("include/relaygate/relaygate.h")))

    def test_api_reference_is_installed_when_built(self):
        if not self.api_docs:
            self.skipTest("doxygen is not installed (scripts/setup installs it)")
        api = self.path("share/doc/relaygate/api")
        self.assertTrue(os.path.isfile(os.path.join(api, "index.html")))
        with open(os.path.join(api, "classMessageDispatcher.html")) as f:
            page = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", "", f.read()))
        for text in ["A process never receives its own posts", "CallTimeoutSeconds", "MaxTopicsPerSession"]:
            self.assertIn(text, page)
        with open(os.path.join(api, "index.html")) as f:
            self.assertIn("What happens at exit", f.read())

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
        # The program uses the configuration and starter libraries itself,
        # so it names them: the .pc file gives only what every host needs.
        flags += ["-lombrix-config", "-lombrix-starter"]
        program = os.path.join(self.root, "consumer-pkg-config")
        # Nothing but the .pc file's flags: the program must start without
        # LD_LIBRARY_PATH.
        run([CXX, "-std=c++17"] + SANITIZE_FLAGS + [os.path.join(HERE, "consumer", "consumer_post.cpp"),
             "-o", program] + flags, env=env)
        return program

    def test_pkg_config_links_the_stand_ins_only_where_needed(self):
        env = dict(self.clean_env, PKG_CONFIG_PATH=os.path.join(self.lib, "pkgconfig"))
        cases = [(["--libs"], ["-lrelaygate", "-lombrix-message"]),
                 (["--libs", "--static"],
                  ["-lrelaygate", "-lombrix-message", "-lombrix-config", "-lombrix-starter", "-lboost_thread"])]
        for options, libraries in cases:
            with self.subTest(options=options):
                flags = shlex.split(run(["pkg-config"] + options + ["relaygate"], env=env))
                self.assertEqual([f for f in flags if f.startswith("-l")], libraries)
                self.assertIn("-L" + os.path.realpath(self.lib),
                              ["-L" + os.path.realpath(f[2:]) for f in flags if f.startswith("-L")])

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

    def test_installed_examples_build_against_the_package_and_talk(self):
        build = os.path.join(self.root, "examples")
        flags = " ".join(SANITIZE_FLAGS)
        run([CMAKE, "-S", self.path("share/doc/relaygate/examples"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_CXX_FLAGS=" + flags,
             "-DCMAKE_EXE_LINKER_FLAGS=" + flags], env=self.clean_env)
        run([CMAKE, "--build", build], env=self.clean_env)
        with IsolatedDomain(self.path("bin/relaygate"), service_host=self.path("bin/relaygated")) as env:
            env.env.pop("LD_LIBRARY_PATH", None)
            listener = subprocess.Popen([os.path.join(build, "relaygate-example-listener"), env.domain, "hello", "2"],
                                        env=env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(listener.stdout.readline(), "subscribed to hello\n")
                posted = subprocess.run([os.path.join(build, "relaygate-example-poster"), env.domain, "hello",
                                         "one", "two"], env=env.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=90)
                self.assertEqual(posted.returncode, 0, posted.stderr)
                out, err = listener.communicate(timeout=90)
                self.assertEqual(listener.returncode, 0, err)
                self.assertEqual(out, "message 1: topic=hello type=text payload=one\n"
                                      "message 2: topic=hello type=text payload=two\n")
            finally:
                if listener.poll() is None:
                    listener.kill()
                    listener.communicate()
            stopped = subprocess.run([os.path.join(build, "relaygate-example-stop-host"), env.domain], env=env.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=90)
            self.assertEqual((stopped.returncode, stopped.stdout),
                             (0, "stopped the service host of %s\n" % env.domain), stopped.stderr)


def manual_text(path):
    """The manual page as a reader sees it, on lines long enough that no
    flag is broken."""
    return subprocess.run(["groff", "-man", "-Tutf8", "-rLL=200n", "-P-cbou", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True).stdout


def readme_table(path, heading, pattern):
    with open(path) as f:
        text = f.read()
    found = []
    for line in text[text.index(heading):].splitlines()[1:]:
        if line.startswith("#"):
            break
        match = re.match(pattern, line)
        if match:
            found.append(match.group(1))
    return found


@unittest.skipUnless(shutil.which("groff"), "groff is not installed (scripts/setup installs groff-base)")
class ManualPageTest(unittest.TestCase):
    """The installed manual pages build without warnings and name what the
    programs' own --help names."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relaygate-man-")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.root])
        cls.tool = os.path.join(cls.root, "share/man/man1/relaygate.1")
        cls.service = os.path.join(cls.root, "share/man/man8/relaygated.8")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_pages_format_without_warnings(self):
        for page in [self.tool, self.service]:
            with self.subTest(page):
                result = subprocess.run(["groff", "-man", "-ww", "-z", page], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_relaygate_page_names_every_command_and_flag(self):
        text = manual_text(self.tool)
        tool = os.path.join(self.root, "bin", "relaygate")
        for command in ["post", "listen", "request", "status", "stop", "help"]:
            self.assertIn("relaygate " + command, text)
        for command in ["post", "listen", "request", "status", "stop"]:
            helptext = run([tool, command, "--help"])
            for flag in sorted(set(re.findall(r"^  (?:-\w \[ )?(--[a-z-]+)", helptext, re.M))):
                with self.subTest(command=command, flag=flag):
                    self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(flag))
        for variable in ["RELAYGATE_DOMAIN", "RELAYGATE_CONFIG_DIR", "RELAYGATE_RUNTIME_DIR"]:
            self.assertIn(variable, text)

    def test_relaygated_page_names_every_option_setting_and_code(self):
        text = manual_text(self.service)
        helptext = run([os.path.join(self.root, "bin", "relaygated"), "--help"])
        for option in sorted(set(re.findall(r"^  (--[a-z-]+)", helptext, re.M))):
            with self.subTest(option=option):
                self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(option))
        service_readme = os.path.join(SOURCE_DIR, "service", "README.md")
        keys = readme_table(service_readme, "## Configuration", r"^\| `(\w+)` \|")
        codes = readme_table(service_readme, 'Values of "ns3:ErrorCode"', r"^\| (\d+) \|")
        self.assertTrue(keys and codes)
        for key in keys:
            with self.subTest(key=key):
                self.assertRegex(text, r"\n {7}%s\n" % key)
        for code in codes:
            with self.subTest(code=code):
                self.assertRegex(text, r"\n {7}%s +\S" % code)


class CompletionTest(unittest.TestCase):
    """The installed bash completion, driven the way bash drives it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relaygate-completion-")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.root])
        cls.script = os.path.join(cls.root, "share/bash-completion/completions/relaygate")
        cls.config = os.path.join(cls.root, "config")
        os.mkdir(cls.config)
        for domain in ["plant", "office"]:
            open(os.path.join(cls.config, domain + ".ini"), "w").close()
        cls.files = os.path.join(cls.root, "files")
        os.mkdir(cls.files)
        for name in ["report.xml", "readme.txt"]:
            open(os.path.join(cls.files, name), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def complete(self, line):
        words = line.split(" ")
        script = ("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_relaygate\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n"
                  % (shlex.quote(self.script), " ".join(shlex.quote(w) for w in words), len(words) - 1))
        env = dict(os.environ, RELAYGATE_CONFIG_DIR=self.config,
                   PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ.get("PATH", ""))
        result = subprocess.run(["bash", "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(filter(None, result.stdout.split("\n")))

    def test_completions(self):
        cases = [
            ("relaygate ", ["help", "listen", "post", "reply", "request", "status", "stop"]),
            ("relaygate st", ["status", "stop"]),
            ("relaygate --domain plant li", ["listen"]),
            ("relaygate --", ["--domain", "--help", "--version"]),
            ("relaygate help p", ["post"]),
            ("relaygate post greetings --t", ["--text", "--timeout", "--type"]),
            ("relaygate listen t --r", ["--raw", "--ready-file"]),
            ("relaygate status --s", ["--sessions"]),
            ("relaygate listen t --domain ", ["office", "plant"]),
            ("relaygate --domain p", ["plant"]),
            ("relaygate post t --xml-file %s/re" % self.files,
             ["%s/readme.txt" % self.files, "%s/report.xml" % self.files]),
            ("relaygate post t --text ", []),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(self.complete(line), expected)


class WithoutTestsTest(unittest.TestCase):
    """-DBUILD_TESTING=OFF configures a tree that needs neither GoogleTest
    nor Google Benchmark and holds no test."""

    def test_configure_without_test_libraries(self):
        with tempfile.TemporaryDirectory(prefix="relaygate-notest-") as build:
            run([CMAKE, "-S", SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"])
            self.assertFalse(os.path.exists(os.path.join(build, "CTestTestfile.cmake")))
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                cache = f.read()
            self.assertNotIn("GTest_DIR:", cache)


if __name__ == "__main__":
    unittest.main()

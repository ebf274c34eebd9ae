# tests/support/postfix_lab.py: a private Postfix instance and a qxmilter for
# tests and benchmarks.
# Everything lives in one temporary folder: Postfix's configuration, queue,
# data and log, the Maildir it delivers to, the milter's socket, spool,
# training folder, registry and dictionary. Postfix listens on 127.0.0.1 at
# a free port, runs nothing chrooted and never touches the system instance.
# Every process started here is stopped by its PID (Postfix's master by the
# PID in its own pid file), and every wait is bounded.
import grp
import os
import pwd
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time


class LabError(Exception):
    pass


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, seconds, step=0.02):
    """True as soon as predicate() holds; False when the seconds have passed."""
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


MILTER_USER = "nobody"
MILTER_GROUP = "nogroup"
PROGRAMS = ("qxmilter", "qxhost", "qxreg", "qxcorpus", "libqxbayes.so")


def as_milter_user(command, **options):
    """Runs a program as the milter's account, so every file it makes is the
    milter's to use."""
    options.setdefault("timeout", 120)
    return subprocess.run(command, user=MILTER_USER, group=MILTER_GROUP, **options)


class PostfixLab:
    """A Postfix instance in root/, with or without a milter in its path. The
    programs are copied into root/bin, where the milter's account can reach
    them whatever the rights on the build folder."""

    def __init__(self, root, build, with_milter=True):
        self.root = root
        self.source_build = build
        self.build = os.path.join(root, "bin")
        self.with_milter = with_milter
        self.port = free_port()
        self.etc = os.path.join(root, "etc")
        self.maildir = os.path.join(root, "mail", "inbox")
        self.qx = os.path.join(root, "qx")            # the milter's own files
        self.socket_dir = os.path.join(root, "msock")
        self.socket_path = os.path.join(self.socket_dir, "qx.sock")
        self.registry = os.path.join(self.qx, "registry.sqlite")
        # The spool on a tmpfs, as on a server (/run/qxmilter): the milter
        # makes it; the training folder stays on the disk, as it would.
        if os.path.isdir("/dev/shm"):
            self.spool = "/dev/shm/qxmilter-spool-%d" % self.port
        else:
            self.spool = os.path.join(self.qx, "spool")
        self.training = os.path.join(self.qx, "training")
        self.milter = None
        self.milter_log = os.path.join(root, "qxmilter.log")
        self.log_start = 0
        self.postfix_started = False
        self.env = dict(os.environ, QX_REGISTRY=self.registry)

    # ---- set-up -----------------------------------------------------------

    def setup(self):
        root = self.root
        os.chmod(root, 0o755)
        for folder in ("etc", "spool", "data", "mail", "msock", "qx"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        shutil.copy("/etc/postfix/master.cf", os.path.join(self.etc, "master.cf"))
        milters = "unix:%s" % self.socket_path if self.with_milter else ""
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(root, "spool"),
            "data_directory": os.path.join(root, "data"),
            "myhostname": "ci.qx.test",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "alias_maps": "",
            "alias_database": "",
            "maillog_file": os.path.join(root, "postfix.log"),
            "maillog_file_prefixes": root,
            "virtual_mailbox_domains": "qx.test",
            "virtual_mailbox_base": os.path.join(root, "mail"),
            "virtual_mailbox_maps": "static:inbox/",
            "virtual_uid_maps": "static:65534",
            "virtual_gid_maps": "static:65534",
            "smtpd_milters": milters,
            "non_smtpd_milters": "$smtpd_milters",
            "milter_default_action": "tempfail",
            "milter_protocol": "6",
            # The test speaks for an authenticated sender through XCLIENT.
            "smtpd_authorized_xclient_hosts": "127.0.0.0/8",
            # Messages reach the milter as the client wrote them.
            "local_header_rewrite_clients": "",
            "smtpd_client_connection_count_limit": "0",
            "smtpd_client_message_rate_limit": "0",
            "anvil_rate_time_unit": "60s",
        }
        with open(os.path.join(self.etc, "main.cf"), "w") as main_cf:
            for name, value in settings.items():
                main_cf.write("%s = %s\n" % (name, value))
        self.postconf("-F", "*/*/chroot = n")
        self.postconf("-M#", "smtp/inet")
        self.postconf("-M", "127.0.0.1:%d/inet=127.0.0.1:%d inet n - n - - smtpd"
                      % (self.port, self.port))
        postfix_uid = pwd.getpwnam("postfix").pw_uid
        postfix_gid = grp.getgrnam("postfix").gr_gid
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(root, "data"), postfix_uid, -1)
        os.chown(os.path.join(root, "mail"), nobody.pw_uid, nobody.pw_gid)
        # The socket folder: set-group-id, group postfix, owned by the
        # milter's account so that it may remove its socket at a stop.
        os.chown(self.socket_dir, nobody.pw_uid, postfix_gid)
        os.chmod(self.socket_dir, 0o2750)
        os.chown(self.qx, nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.qx, 0o700)
        os.makedirs(self.build)
        for program in PROGRAMS:
            if os.path.exists(os.path.join(self.source_build, program)):
                shutil.copy(os.path.join(self.source_build, program), self.build)

    def postconf(self, *args):
        subprocess.run(["postconf", "-c", self.etc] + list(args), check=True,
                       stdout=subprocess.DEVNULL, timeout=30)

    def tool(self, program, *args, **options):
        """Runs one of the programs as the milter's account, with the lab's registry."""
        return as_milter_user([os.path.join(self.build, program)] + list(args), env=self.env,
                              **options)

    def qxreg(self, *args, check=True):
        return self.tool("qxreg", *args, check=check, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout

    def set_dword(self, name, value):
        self.qxreg("add", MAIN_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")

    def set_string(self, name, value):
        self.qxreg("add", MAIN_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")

    def counter(self, name):
        """A counter the filter publishes, or None when it is not there."""
        text = self.qxreg("query", MAIN_KEY + "\\Counters", "/v", name, check=False)
        for line in text.splitlines():
            fields = line.split()
            if fields and fields[-1].startswith("0x") and "REG_DWORD" in line:
                return int(fields[-1], 16)
        return None

    # ---- Postfix ----------------------------------------------------------

    def start_postfix(self):
        result = subprocess.run(["postfix", "-c", self.etc, "start"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=60)
        if result.returncode != 0:
            raise LabError("postfix start failed: %s%s" % (result.stdout, self.postfix_log_tail()))
        self.postfix_started = True
        if not wait_until(self.smtp_ready, 20):
            raise LabError("Postfix does not answer on port %d%s" % (self.port, self.postfix_log_tail()))

    def smtp_ready(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                return probe.recv(64).startswith(b"220")
        except OSError:
            return False

    def master_pid(self):
        try:
            with open(os.path.join(self.root, "spool", "pid", "master.pid")) as pid_file:
                return int(pid_file.read().strip())
        except (OSError, ValueError):
            return None

    def stop_postfix(self):
        if not self.postfix_started:
            return
        pid = self.master_pid()
        subprocess.run(["postfix", "-c", self.etc, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        if pid is not None and not wait_until(lambda: not process_alive(pid), 10):
            os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not process_alive(pid), 5)
        self.postfix_started = False

    def postfix_log_tail(self, lines=20):
        try:
            with open(os.path.join(self.root, "postfix.log"), errors="replace") as log:
                return "\n--- postfix.log ---\n" + "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    # ---- qxmilter ---------------------------------------------------------

    def start_milter(self, dictionary, user=MILTER_USER):
        command = [os.path.join(self.build, "qxmilter"), "-p", "unix:" + self.socket_path,
                   "--library", os.path.join(self.build, "libqxbayes.so"),
                   "--init", "<FILENAME>%s</FILENAME>" % dictionary,
                   "--spool", self.spool, "--stop-wait", "10"] + ([] if os.environ.get("QX_NO_STDERR") else ["--stderr"])
        if user:
            command += ["--user", user]
        log = open(self.milter_log, "ab")
        self.log_start = log.tell()
        self.milter = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        log.close()
        if not wait_until(lambda: self.milter.poll() is not None or self.log_has("ready on"), 20):
            raise LabError("qxmilter did not get ready" + self.milter_log_tail())
        if self.milter.poll() is not None:
            raise LabError("qxmilter exited with %d" % self.milter.returncode + self.milter_log_tail())

    def stop_milter(self, seconds=20):
        """Stops the milter with SIGTERM; its exit status and the seconds it took."""
        if self.milter is None:
            return None, 0.0
        started = time.monotonic()
        if self.milter.poll() is None:
            self.milter.send_signal(signal.SIGTERM)
            try:
                self.milter.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                self.milter.kill()
                self.milter.wait(timeout=10)
        status = self.milter.returncode
        self.milter = None
        return status, time.monotonic() - started

    def log_has(self, text):
        """Whether the log of the milter started last holds the text."""
        try:
            with open(self.milter_log, "rb") as log:
                log.seek(self.log_start)
                return text.encode() in log.read()
        except OSError:
            return False

    def milter_log_tail(self, lines=30):
        try:
            with open(self.milter_log, errors="replace") as log:
                return "\n--- qxmilter.log ---\n" + "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    # ---- mail -------------------------------------------------------------

    def client(self):
        connection = smtplib.SMTP("127.0.0.1", self.port, timeout=30)
        connection.ehlo("client.test")
        return connection

    def delivered(self):
        """Paths of the messages in the Maildir's new/ folder."""
        folder = os.path.join(self.maildir, "new")
        try:
            return [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
        except FileNotFoundError:
            return []

    def wait_delivered(self, count, seconds=30):
        return wait_until(lambda: len(self.delivered()) >= count, seconds, step=0.05)

    def held(self):
        """Names of the queue files in Postfix's hold queue (quarantine)."""
        found = []
        for base, _, files in os.walk(os.path.join(self.root, "spool", "hold")):
            found += files
        return found

    def cleanup(self):
        self.stop_milter()
        self.stop_postfix()
        if self.spool.startswith("/dev/shm/"):
            shutil.rmtree(self.spool, ignore_errors=True)


def smtp_form(raw):
    """A stored message as an SMTP client sends it: the mbox "From " line
    dropped and every line end a CR LF, as smtplib makes them."""
    if raw.startswith(b"From "):
        raw = raw[raw.find(b"\n") + 1:]
    data = re.sub(rb"\r\n|\r|\n", b"\r\n", raw)
    if not data.endswith(b"\r\n"):
        data += b"\r\n"
    return data


MAIN_KEY = "HKLM\\SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER"


def header_block(data):
    """The header lines of a message (bytes), folded lines joined."""
    end = data.find(b"\n\n")
    crlf_end = data.find(b"\r\n\r\n")
    if crlf_end != -1 and (end == -1 or crlf_end < end):
        end = crlf_end
    head = data if end == -1 else data[:end]
    lines = []
    for line in head.replace(b"\r\n", b"\n").split(b"\n"):
        if line[:1] in (b" ", b"\t") and lines:
            lines[-1] += b"\n" + line
        else:
            lines.append(line)
    return lines


def header_values(data, name):
    """Every value of the named header (any letter case), without the blank."""
    prefix = name.lower().encode() + b":"
    values = []
    for line in header_block(data):
        if line.lower().startswith(prefix):
            values.append(line[len(prefix):].strip().decode("latin-1"))
    return values

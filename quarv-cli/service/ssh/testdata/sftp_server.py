#!/usr/bin/python3
"""A small SSH server with an SFTP subsystem over a local folder, for tests of
key provisioning.

Modes:
  kbd-only   keyboard-interactive only, one question "Password: "
  password   password login
  no-rename  password login; SFTP refuses to rename any "*.tmp" file
Like OpenSSH's, the SFTP rename refuses an existing target.
Paths are relative to --root (the login directory). Prints READY once it
listens.
"""
import argparse
import errno
import os
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self, mode, password, log):
        self.mode = mode
        self.password = password
        self.log = log

    def get_allowed_auths(self, username):
        return "keyboard-interactive" if self.mode == "kbd-only" else "password"

    def check_auth_password(self, username, password):
        if self.mode != "kbd-only" and password == self.password:
            self.log("password accepted")
            return paramiko.AUTH_SUCCESSFUL
        self.log("password refused")
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if self.mode != "kbd-only":
            return paramiko.AUTH_FAILED
        self.log("interactive question")
        return paramiko.InteractiveQuery("", "", ("Password: ", False))

    def check_auth_interactive_response(self, responses):
        if len(responses) == 1 and responses[0] == self.password:
            self.log("interactive accepted")
            return paramiko.AUTH_SUCCESSFUL
        self.log("interactive refused")
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def make_sftp(root, mode, log):
    class Handle(paramiko.SFTPHandle):
        def stat(self):
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))

    class Sftp(paramiko.SFTPServerInterface):
        def _path(self, path):
            p = os.path.normpath(path)
            if p.startswith("/"):
                p = p.lstrip("/")
            return os.path.join(root, p)

        def canonicalize(self, path):
            return "/" if path in ("", ".") else path

        def _err(self, e):
            return paramiko.SFTPServer.convert_errno(e.errno)

        def stat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.stat(self._path(path)))
            except OSError as e:
                return self._err(e)

        lstat = stat

        def list_folder(self, path):
            try:
                out = []
                for name in os.listdir(self._path(path)):
                    a = paramiko.SFTPAttributes.from_stat(os.stat(os.path.join(self._path(path), name)))
                    a.filename = name
                    out.append(a)
                return out
            except OSError as e:
                return self._err(e)

        def open(self, path, flags, attr):
            p = self._path(path)
            try:
                mode = getattr(attr, "st_mode", None) or 0o644
                fd = os.open(p, flags, mode & 0o777)
            except OSError as e:
                return self._err(e)
            if flags & (os.O_WRONLY | os.O_RDWR):
                fstr = "wb" if not flags & os.O_RDWR else "r+b"
                if flags & os.O_APPEND:
                    fstr = "ab"
            else:
                fstr = "rb"
            f = os.fdopen(fd, fstr)
            h = Handle(flags)
            h.filename = p
            h.readfile = f
            h.writefile = f
            return h

        def remove(self, path):
            try:
                os.remove(self._path(path))
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def rename(self, oldpath, newpath):
            log("rename %s %s" % (oldpath, newpath))
            if mode == "no-rename" and oldpath.endswith(".tmp"):
                return paramiko.SFTP_PERMISSION_DENIED
            if os.path.exists(self._path(newpath)):
                return paramiko.SFTP_FAILURE
            try:
                os.rename(self._path(oldpath), self._path(newpath))
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def mkdir(self, path, attr):
            try:
                os.mkdir(self._path(path), (getattr(attr, "st_mode", None) or 0o755) & 0o777)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def rmdir(self, path):
            try:
                os.rmdir(self._path(path))
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def chattr(self, path, attr):
            try:
                if getattr(attr, "st_mode", None) is not None:
                    os.chmod(self._path(path), attr.st_mode & 0o7777)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

    return Sftp


def serve(conn, args, host_key, log):
    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    t.set_subsystem_handler("sftp", paramiko.SFTPServer, make_sftp(args.root, args.mode, log))
    try:
        t.start_server(server=Server(args.mode, args.password, log))
    except Exception as e:  # noqa: BLE001
        log("negotiation failed: %s" % e)
        return
    t.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host-key", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    host_key = paramiko.Ed25519Key.from_private_key_file(args.host_key)
    lock = threading.Lock()

    def log(line):
        with lock:
            with open(args.log, "a") as f:
                f.write(line + "\n")

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.bind, args.port))
    s.listen(16)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, args, host_key, log), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A small SSH server for tests of password and keyboard-interactive logins.

Modes:
  password       the password method and keyboard-interactive "Password:"
  password-only  the password method alone
  kbd-new        keyboard-interactive only, asking "New password:"
  kbd-two        keyboard-interactive only, asking two questions
Exec requests run through /bin/sh. Prints READY once it listens.
"""
import argparse
import socket
import subprocess
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self, mode, password, log):
        self.mode = mode
        self.password = password
        self.log = log
        self.exec_event = threading.Event()
        self.command = None

    def get_allowed_auths(self, username):
        if self.mode == "password":
            return "password,keyboard-interactive"
        if self.mode == "password-only":
            return "password"
        return "keyboard-interactive"

    def check_auth_password(self, username, password):
        if self.mode in ("password", "password-only") and password == self.password:
            self.log("password accepted")
            return paramiko.AUTH_SUCCESSFUL
        self.log("password refused")
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if self.mode == "password":
            q = paramiko.InteractiveQuery("", "", ("Password: ", False))
        elif self.mode == "kbd-new":
            q = paramiko.InteractiveQuery("", "", ("New password: ", False))
        elif self.mode == "kbd-two":
            q = paramiko.InteractiveQuery("", "", ("Password: ", False), ("Verification code: ", False))
        else:
            return paramiko.AUTH_FAILED
        return q

    def check_auth_interactive_response(self, responses):
        self.log("interactive answers: %d" % len(responses))
        if self.mode == "password" and len(responses) == 1 and responses[0] == self.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        self.command = command
        self.exec_event.set()
        return True


def serve(conn, args, host_key, log):
    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    server = Server(args.mode, args.password, log)
    try:
        t.start_server(server=server)
    except Exception as e:  # noqa: BLE001
        log("negotiation failed: %s" % e)
        return
    chan = t.accept(60)
    if chan is None:
        t.close()
        return
    if not server.exec_event.wait(60):
        chan.close()
        t.close()
        return
    p = subprocess.run(["/bin/sh", "-c", server.command.decode()], capture_output=True)
    chan.sendall(p.stdout)
    chan.sendall_stderr(p.stderr)
    chan.send_exit_status(p.returncode)
    chan.shutdown_write()
    chan.close()
    # The client ends the connection.
    t.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host-key", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    host_key = paramiko.Ed25519Key.from_private_key_file(args.host_key)
    lock = threading.Lock()

    def log(line):
        with lock:
            with open(args.log, "a") as f:
                f.write(line + "\n")

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.port))
    s.listen(16)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, args, host_key, log), daemon=True).start()


if __name__ == "__main__":
    main()

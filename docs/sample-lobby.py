#!/usr/bin/env python3
"""Sample Lobby: the smallest lobby that lets phones play.

The daemon starts it as the night's lobby (the game id of JOVIAD_LOBBY_GAME,
"lobby" by default) with JOVIAD_ADDR, JOVIAD_GAME_ID and JOVIAD_TOKEN in its
environment; its library entry sets JOVIAD_LOBBY_API=1, which says that it
speaks the host protocol. It connects as the lobby and says it is ready.

A real lobby shows each phone that joined the room by its code at a door on
the television, until someone picks it up with a controller. This one has no
screen: once a second it asks the local web server (JOVIAD_WEB_URL, by
default http://127.0.0.1:7913) which phones wait in the room, and gives each
a seat of its own, played on the phone, through the local room's phone-seat
route. The phone then shows the night and can pick a game.

As the night's program on the television, it also prints the room code and
the join link in its own terminal whenever they change, and what to do with
them.
"""
import json
import os
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

WEB = os.environ.get("JOVIAD_WEB_URL", "http://127.0.0.1:7913").rstrip("/")


def say(text):
    print(f"sample-lobby: {text}", file=sys.stderr, flush=True)


def host_address():
    host, _, port = os.environ.get("JOVIAD_ADDR", "127.0.0.1:7912").rpartition(":")
    return host.strip("[]"), int(port)


class HostLink:
    """One connection to the host socket: JSON objects, one per line."""

    def __init__(self, hello):
        self.sock = socket.create_connection(host_address())
        self.lines = self.sock.makefile("r", encoding="utf-8")
        self.send(hello)

    def send(self, message):
        self.sock.sendall((json.dumps(message, separators=(",", ":")) + "\n").encode())

    def read(self):
        line = self.lines.readline()
        if not line:
            raise ConnectionError("the host closed the connection")
        return json.loads(line)


def web(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(WEB + path, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
            return answer.status, json.loads(text) if text else None
    except urllib.error.HTTPError as error:
        return error.code, None


def seat(pending):
    """Gives the waiting phone a phone player of its own; True once it is seated."""
    profile = pending.get("profile") or {}
    name = profile.get("display_name") or "Player"
    status, _ = web("POST", "/api/local-room/phone-seat", {"profile": profile.get("id")})
    if status == 204:
        say(f"seated {name} on their phone")
        return True
    say(f"could not seat {name} (the room answered {status})")
    return False


def show_room(room, shown):
    """Prints the room code and join link when they differ from `shown`; answers what is shown now."""
    now = (room.get("room_code"), room.get("join_url"))
    if now == shown or not now[0] or not now[1]:
        return shown
    code, link = now
    base, _, query = link.partition("/?")
    host = base.split("://", 1)[-1].rsplit(":", 1)[0]
    if host == "127.0.0.1" or host == "localhost":
        # The daemon found no address on the network (no default route): a
        # phone cannot open this link, so say what the daemon advises.
        port = base.rsplit(":", 1)[-1]
        print(f"\nRoom code: {code}\n"
              f"This computer has no network address (no default route), so no join link works on a phone.\n"
              f"Connect it to the home network and start the night again, or open\n"
              f"http://<its address on the network>:{port}/?{query} on the phone (ip -4 addr shows the address).\n",
              flush=True)
        return now
    print(f"\nRoom code: {code}\n"
          f"Join link: {link}\n"
          f"Open the join link on a phone on this network, or open {base}/qr in this computer's browser\n"
          f"to show a QR code for phones to scan, then type the room code {code} on the phone:\n"
          f"the phone makes a player and is seated here within a second.\n", flush=True)
    return now


def seat_waiting_phones():
    attempts = {}  # pending join id: how often seating it failed
    shown = (None, None)
    while True:
        time.sleep(1)
        try:
            status, links = web("GET", "/api/player-links")
        except (OSError, ValueError):
            continue  # the web server is not up yet, or is busy
        if status != 200 or not links:
            continue
        shown = show_room(links.get("room", {}), shown)
        for pending in links.get("room", {}).get("pending", []):
            if attempts.get(pending["id"], 0) >= 3:
                continue
            try:
                if seat(pending):
                    attempts[pending["id"]] = 3
                    continue
            except (OSError, ValueError) as error:
                say(f"could not seat a phone: {error}")
            attempts[pending["id"]] = attempts.get(pending["id"], 0) + 1


def main():
    hello = {"type": "hello", "role": "lobby", "game": os.environ["JOVIAD_GAME_ID"]}
    if "JOVIAD_TOKEN" in os.environ:
        hello["token"] = os.environ["JOVIAD_TOKEN"]
    lobby = HostLink(hello)
    message = lobby.read()
    if message.get("type") != "welcome":
        say(f"the host refused the lobby: {message.get('message')}")
        sys.exit(1)
    lobby.send({"type": "lobby_ready"})
    say(f"ready; seating phones that join the room (asking {WEB})")
    threading.Thread(target=seat_waiting_phones, daemon=True).start()
    try:
        while True:
            lobby.read()  # party changes; this lobby shows nothing
    except ConnectionError:
        say("the host closed the connection")


if __name__ == "__main__":
    main()

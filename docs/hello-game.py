#!/usr/bin/env python3
"""Hello Game: the smallest game a joviad night can play.

The daemon starts it with JOVIAD_ADDR (the host socket), JOVIAD_GAME_ID and
JOVIAD_TOKEN in its environment. It connects, says hello, and then answers
the daemon's session messages, one JSON object per line; what it "plays" is
a line on standard error per message. See docs/usage.md.

With HELLO_PHONE_SCREEN naming a folder beside this script, the game also
declares that folder as its phone screen: each seated phone can open the
page there, and every tap the page sends is answered with a greeting for the
player who tapped.
"""
import json
import os
import socket
import sys


def names(message):
    return ", ".join(player.get("name", "?") for player in message.get("players", [])) or "nobody yet"


def phone_screen():
    """The declare_companion message for HELLO_PHONE_SCREEN, or None."""
    folder = os.environ.get("HELLO_PHONE_SCREEN")
    if not folder:
        return None
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    return {"type": "declare_companion", "root": root, "entry": "index.html"}


def say(text):
    print(f"hello-game: {text}", file=sys.stderr, flush=True)


def main():
    host, _, port = os.environ.get("JOVIAD_ADDR", "127.0.0.1:7912").rpartition(":")
    game = os.environ["JOVIAD_GAME_ID"]
    link = socket.create_connection((host.strip("[]"), int(port)))
    out = link.makefile("w", encoding="utf-8", newline="\n")

    def send(message):
        out.write(json.dumps(message, separators=(",", ":")) + "\n")
        out.flush()

    hello = {"type": "hello", "role": "game", "game": game}
    if "JOVIAD_TOKEN" in os.environ:
        hello["token"] = os.environ["JOVIAD_TOKEN"]
    send(hello)

    screen = phone_screen()
    players = {}  # player id: name, from the newest prepare or players_updated

    def remember(message):
        players.update({p.get("id"): p.get("name", "?") for p in message.get("players", [])})

    for line in link.makefile("r", encoding="utf-8"):
        message = json.loads(line)
        kind = message.get("type")
        session = message.get("session")
        if kind == "welcome":
            say("connected to the host")
            if screen:
                send(screen)
        elif kind == "companion_message":
            # A tap on a phone screen: answer that phone alone.
            player = message.get("player_id")
            name = players.get(player, "player")
            say(f"{name} tapped on their phone: {json.dumps(message.get('data'))}")
            send({"type": "companion_message", "player_id": player, "data": {"text": f"Hello, {name}!"}})
        elif kind == "error":
            say(f"the host says: {message.get('message')}")
        elif kind == "prepare":
            # Load everything for these seats, stay hidden, then tell the
            # host this session can start at once.
            remember(message)
            say(f"preparing {session} for {names(message)}")
            send({"type": "ready", "session": session})
        elif kind == "start":
            say(f"playing {session}")
        elif kind == "pause":
            say(f"paused {session}")
        elif kind == "resume":
            say(f"resumed {session}")
        elif kind == "players_updated":
            remember(message)
            say(f"now playing with {names(message)}")
        elif kind == "dispose":
            # The session is over for good; keep running, a new prepare may follow.
            say(f"done with {session}")
    say("the host closed the connection")


if __name__ == "__main__":
    main()

// The phone-screen script: window.Joviad.connect(onMessage, onStatus) opens
// this page's link to its game through the host, sends and receives JSON,
// queues up to 32 sends while offline and reconnects by itself
// (500 ms, doubling to 5 s between attempts).
(() => {
  "use strict";
  const query = new URLSearchParams(location.search);
  const profile = query.get("profile") || "";
  const game = query.get("game") || location.pathname.split("/")[2] || "";
  const QUEUE_LIMIT = 32;

  function connect(onMessage, onStatus) {
    let socket = null;
    let closed = false;
    let delay = 500;
    const waiting = [];
    const report = (text) => { if (!closed && typeof onStatus === "function") onStatus(text); };

    function open() {
      if (closed) return;
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      const address = `${scheme}//${location.host}/api/companion/ws?profile=${encodeURIComponent(profile)}` +
                      `&game=${encodeURIComponent(game)}`;
      const ws = new WebSocket(address);
      socket = ws;
      ws.onopen = () => {
        delay = 500;
        report("connected");
        while (waiting.length && ws.readyState === WebSocket.OPEN) ws.send(waiting.shift());
      };
      ws.onmessage = (event) => {
        let value;
        try { value = JSON.parse(event.data); } catch { return; }
        onMessage(value);
      };
      ws.onclose = () => {
        if (closed) return;
        report("reconnecting");
        setTimeout(open, delay);
        delay = Math.min(delay * 2, 5000);
      };
    }

    open();
    return {
      send(data) {
        const text = JSON.stringify(data);
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
        else if (waiting.length < QUEUE_LIMIT) waiting.push(text);
      },
      close() {
        closed = true;
        if (socket) socket.close();
      },
    };
  }

  window.Joviad = { connect, profile, game };
})();

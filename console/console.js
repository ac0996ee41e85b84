// The technician's console: signs in to one device through the signaling
// server, proves the spoken password, answers the device's WebRTC offer and
// then drives the remote desktop (screen, mouse, keyboard, chat, clipboard,
// files) over the device's "ctl" and "file" data channels.
//
// The page loads nothing but its own files, so that it works under a strict
// Content-Security-Policy of "default-src 'self'".
//
// Query parameters (all optional): ws (the signaling WebSocket's address,
// for tests and for a server on another origin), id and password (prefill
// the sign-in form).
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);

  // A control message whose JSON text is longer than this goes in pieces.
  const PIECE_BYTES = 60000;
  // File data per chunk; the chunk carries the transfer's id in 4 more bytes.
  // Whole messages stay within 64 KiB: the device's data-channel stack may
  // hand a longer message over in two parts under load, and the part without
  // the id would be lost.
  const CHUNK_BYTES = 16384 - 4;
  // Flow control on the file channel: stop queueing above HIGH, resume at
  // LOW. Small chunks and little queued, because control messages (key
  // presses) wait behind the file's data in the connection's queue: on a
  // 2 Mbit/s link they took 1.6 s (median) to reach the device behind 64 KiB
  // chunks with up to 8 MiB queued, 0.3-0.45 s behind these.
  const FILE_HIGH = 256 * 1024;
  const FILE_LOW = 64 * 1024;
  // Clipboard images the device would refuse anyway are not sent.
  const MAX_CLIP_IMAGE = 8388608;
  const PING_MS = 25000;

  // ---------------------------------------------------------------------
  // Password normalisation and the proof.

  // The device accepts a proof keyed with the normalised password, so the
  // password may be typed with Turkish letters, other capitals, spaces or
  // punctuation.
  const FOLD = {
    "ç": "c", "Ç": "c", "ğ": "g", "Ğ": "g", "ı": "i", "İ": "i", "I": "i",
    "ö": "o", "Ö": "o", "ş": "s", "Ş": "s", "ü": "u", "Ü": "u",
  };
  function normPass(s) {
    let folded = "";
    for (const ch of s) folded += FOLD[ch] ?? ch;
    return folded.toLowerCase().replace(/[^a-z0-9]/g, "");
  }

  async function makeProof(password, nonce, sid) {
    const enc = new TextEncoder();
    const key = await crypto.subtle.importKey("raw", enc.encode(normPass(password)),
        {name: "HMAC", hash: "SHA-256"}, false, ["sign"]);
    const mac = await crypto.subtle.sign("HMAC", key, enc.encode(nonce + ":" + sid));
    return Array.from(new Uint8Array(mac), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // ---------------------------------------------------------------------
  // Small page helpers.

  function toast(text) {
    const el = document.createElement("div");
    el.className = "toast";
    el.textContent = text;
    $("toasts").appendChild(el);
    setTimeout(() => el.remove(), 3500);
  }

  function setDot(el, kind) {
    el.className = "dot" + (kind ? " " + kind : "");
  }

  function bytes(n) {
    if (n < 1024) return n + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let v = n / 1024;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (v < 10 ? v.toFixed(1) : Math.round(v)) + " " + units[u];
  }

  function loginMessage(text, info) {
    const el = $("login-msg");
    el.textContent = text;
    el.classList.toggle("info", !!info);
  }

  // ---------------------------------------------------------------------
  // Signaling.

  function signalingURL() {
    const given = params.get("ws");
    if (given) return given;
    if (location.protocol !== "http:" && location.protocol !== "https:") return "";
    return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
  }

  // The ICE servers to hand to the device and to use here: the server's
  // /config.json when it has one, else none (direct host candidates only).
  async function loadIceServers() {
    if (location.protocol !== "http:" && location.protocol !== "https:") return [];
    try {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 3000);
      const r = await fetch("config.json", {cache: "no-store", signal: ctl.signal});
      clearTimeout(timer);
      if (!r.ok) return [];
      const cfg = await r.json();
      return Array.isArray(cfg.iceServers) ? cfg.iceServers : [];
    } catch {
      return [];
    }
  }

  // A stable, random identifier of this browser, so that the device lets the
  // same technician take over his own session after a reload.
  function techId() {
    try {
      let t = localStorage.getItem("temrik.tech");
      if (!t) {
        t = Array.from(crypto.getRandomValues(new Uint8Array(12)),
            (b) => b.toString(16).padStart(2, "0")).join("");
        localStorage.setItem("temrik.tech", t);
      }
      return t;
    } catch {
      return "";
    }
  }

  let ws = null;
  let wsOpen = null;  // a promise that resolves when ws is open
  let pingTimer = 0;
  let iceServers = [];
  let iceLoaded = Promise.resolve();
  let session = null;  // the current attempt or session (see newSession)

  function openSignaling() {
    const url = signalingURL();
    if (!url) {
      setDot($("server-dot"), "err");
      $("server-text").textContent = "Sunucu adresi bilinmiyor";
      return Promise.reject(new Error("no server"));
    }
    if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) {
      return wsOpen;
    }
    setDot($("server-dot"), "warn");
    $("server-text").textContent = "Sunucuya bağlanılıyor…";
    const sock = new WebSocket(url);
    ws = sock;
    wsOpen = new Promise((resolve, reject) => {
      sock.onopen = () => {
        setDot($("server-dot"), "ok");
        $("server-text").textContent = "Sunucuya bağlı";
        clearInterval(pingTimer);
        pingTimer = setInterval(() => sigSend({t: "ping"}), PING_MS);
        resolve();
      };
      sock.onerror = () => reject(new Error("ws"));
    });
    wsOpen.catch(() => {});
    sock.onclose = () => {
      if (ws !== sock) return;
      clearInterval(pingTimer);
      setDot($("server-dot"), "err");
      $("server-text").textContent = "Sunucuya ulaşılamıyor";
      ws = null;
      // A running peer connection goes on without the server; an attempt
      // still signing in cannot.
      if (session && !session.connectedOnce) {
        endSession("Sunucu bağlantısı kesildi.", false);
      }
    };
    sock.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m && typeof m === "object") onSignal(m);
    };
    return wsOpen;
  }

  function sigSend(m) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m));
  }

  const SERVER_ERRORS = {
    "offline": "Bu ID ile bağlı bir cihaz yok. ID'yi kontrol edin.",
    "not-found": "Bu ID ile bağlı bir cihaz yok. ID'yi kontrol edin.",
    "rate-limited": "Çok fazla deneme yapıldı. Biraz bekleyip tekrar deneyin.",
    "too-many": "Çok fazla deneme yapıldı. Biraz bekleyip tekrar deneyin.",
  };
  const AUTH_ERRORS = {
    "bad-password": "Şifre yanlış. Karşı taraftaki pencerede görünen şifreyi kontrol edin.",
    "busy": "Cihazda şu anda başka bir destek oturumu açık.",
  };
  const END_REASONS = {
    "host-closed": "Karşı taraf oturumu sonlandırdı.",
    "replaced": "Oturum başka bir bağlantı tarafından devralındı.",
    "connection-lost": "Bağlantı koptu.",
    "capture-error": "Karşı tarafta oturum başlatılamadı.",
    "host-offline": "Cihazın sunucu bağlantısı kesildi.",
    "peer-disconnected": "Bağlantı kesildi.",
    "desktop-lost": "Karşı tarafın masaüstü oturumu kapandı.",
    "desktop-denied": "Karşı taraf ekran paylaşımına izin vermedi.",
    "desktop-timeout": "Karşı taraf izin penceresini zamanında yanıtlamadı.",
    "desktop-failed": "Karşı tarafta ekran paylaşımı başlatılamadı.",
  };

  function onSignal(m) {
    const s = session;
    switch (m.t) {
      case "session":
        if (s && !s.sid) {
          s.sid = String(m.sid || "");
          loginMessage("Şifre doğrulanıyor…", true);
        }
        break;
      case "error":
        if (s && !s.pc) {
          endSession(SERVER_ERRORS[m.code] || "Sunucu isteği reddetti (" + String(m.code || "?") + ").", false);
        }
        break;
      case "challenge":
        if (s && m.sid === s.sid) {
          s.step(async () => {
            const proof = await makeProof(s.password, String(m.nonce || ""), s.sid);
            await iceLoaded;
            sigSend({t: "auth", sid: s.sid, proof, iceServers});
          });
        }
        break;
      case "auth-result":
        if (!s || m.sid !== s.sid) break;
        if (m.ok === true) {
          s.password = "";
          showSession(s);
        } else {
          endSession(AUTH_ERRORS[m.reason] || "Bağlantı reddedildi.", false);
        }
        break;
      case "signal":
        if (s && m.sid === s.sid && m.data && typeof m.data === "object") {
          s.step(() => onPeerSignal(s, m.data));
        }
        break;
      case "bye":
        if (s && m.sid === s.sid) {
          // The server says the device lost only its server connection; a
          // working direct connection carries on.
          if (m.reason === "peer-disconnected" && s.pc && s.pc.connectionState === "connected") break;
          endSession(END_REASONS[m.reason] || "Oturum sona erdi.", false);
        }
        break;
      default:
        break;
    }
  }

  // ---------------------------------------------------------------------
  // Session: peer connection and channels.

  function newSession(id, password, name) {
    let chain = Promise.resolve();
    const s = {
      id, password, name,
      sid: "",
      pc: null,
      ctl: null,
      file: null,
      connectedOnce: false,
      ended: false,
      screens: [],
      current: "",
      inputNote: "",
      parts: new Map(),
      statsTimer: 0,
      lastStats: null,
      // Runs signaling steps one after another: a candidate must not reach
      // the connection before the description it belongs to.
      step(f) {
        chain = chain.then(f).catch((e) => console.warn("signal step:", e));
      },
    };
    return s;
  }

  async function onPeerSignal(s, data) {
    if (s.ended) return;
    if (data.sdp && typeof data.sdp === "object") {
      if (!s.pc) makePeer(s);
      await s.pc.setRemoteDescription(data.sdp);
      if (data.sdp.type === "offer") {
        await s.pc.setLocalDescription(await s.pc.createAnswer());
        const d = s.pc.localDescription;
        sigSend({t: "signal", sid: s.sid, data: {sdp: {type: d.type, sdp: d.sdp}}});
      }
    } else if (data.candidate && typeof data.candidate === "object" && s.pc) {
      await s.pc.addIceCandidate(data.candidate);
    }
  }

  function makePeer(s) {
    const pc = new RTCPeerConnection({iceServers});
    s.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate) sigSend({t: "signal", sid: s.sid, data: {candidate: e.candidate.toJSON()}});
    };
    pc.ontrack = (e) => {
      const v = $("screen");
      v.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
      v.play().catch(() => {});
    };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      if (dc.label === "ctl") setupCtl(s, dc);
      else if (dc.label === "file") setupFile(s, dc);
    };
    pc.onconnectionstatechange = () => {
      if (s.ended) return;
      const st = pc.connectionState;
      if (st === "connected") {
        s.connectedOnce = true;
        connState("ok", "Bağlı");
      } else if (st === "disconnected") {
        connState("warn", "Bağlantı koptu — yeniden deneniyor…");
      } else if (st === "failed") {
        endSession("Bağlantı kurulamadı ya da koptu.", false);
      } else if (st === "connecting") {
        connState("warn", "Bağlantı kuruluyor…");
      }
    };
    s.statsTimer = setInterval(() => updateStats(s), 1000);
  }

  function connState(kind, text) {
    setDot($("conn-dot"), kind);
    $("conn-text").textContent = text;
  }

  function showSession(s) {
    $("login").hidden = true;
    $("session").hidden = false;
    connState("warn", "Bağlantı kuruluyor…");
    $("stats").textContent = "";
    $("chat-log").replaceChildren();
    $("transfers").replaceChildren();
    $("clip-remote").textContent = "";
    $("clip-copy").disabled = true;
    $("clip-image").hidden = true;
    $("clip-sync").checked = false;
    $("lock-switch").checked = false;
    $("quality-select").value = "auto";
    $("screen-select").replaceChildren();
    setNote("");
    sysLine((s.name || "Siz") + " olarak bağlanıldı.");
    $("stage").focus();
  }

  // Ends the attempt or the session; message is shown on the sign-in form.
  // tell: say "bye" to the device and the server.
  function endSession(message, tell) {
    const s = session;
    if (!s || s.ended) return;
    s.ended = true;
    session = null;
    if (tell) {
      ctlSend(s, {t: "bye"});
      if (s.sid) sigSend({t: "bye", sid: s.sid, reason: "viewer-closed"});
    }
    clearInterval(s.statsTimer);
    releaseAllLocal();
    failTransfers(s, "bağlantı kesildi");
    const pc = s.pc;
    // Let the "bye" leave before the channel goes.
    if (pc) setTimeout(() => pc.close(), tell ? 200 : 0);
    $("screen").srcObject = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    $("session").hidden = true;
    $("login").hidden = false;
    $("connect-btn").disabled = false;
    loginMessage(message, false);
  }

  // ---------------------------------------------------------------------
  // The control channel.

  function setupCtl(s, dc) {
    s.ctl = dc;
    dc.onmessage = (e) => {
      if (typeof e.data !== "string") return;
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!m || typeof m !== "object") return;
      if (m.t === "~part") {
        m = joinPiece(s, m);
        if (!m || m.t === "~part") return;
      }
      onCtl(s, m);
    };
    dc.onclose = () => {
      if (session === s) endSession("Oturum sona erdi.", false);
    };
    dc.onopen = () => flushPendingInput();
  }

  // Pieces of one long message share an "id"; the last piece completes it.
  function joinPiece(s, m) {
    const n = Math.trunc(Number(m.n) || 0);
    const i = Math.trunc(Number(m.i) || 0);
    const key = String(m.id);
    if (n <= 0 || n > 100000) return null;
    let slots = s.parts.get(key);
    if (!slots) {
      slots = new Array(n).fill("");
      s.parts.set(key, slots);
    }
    if (i >= 0 && i < slots.length) slots[i] = typeof m.d === "string" ? m.d : "";
    if (i !== n - 1) return null;
    s.parts.delete(key);
    try {
      const joined = JSON.parse(slots.join(""));
      return joined && typeof joined === "object" ? joined : null;
    } catch {
      return null;
    }
  }

  let pieceSeq = 0;
  // Sends one message on "ctl", in pieces when its text is long. A piece's
  // "id" is the clock in nanoseconds, written by hand because it is past
  // the precision of a JavaScript number.
  function ctlSend(s, m) {
    if (!s || !s.ctl || s.ctl.readyState !== "open") return false;
    const text = JSON.stringify(m);
    const enc = new TextEncoder().encode(text);
    if (enc.length <= PIECE_BYTES) {
      s.ctl.send(text);
      return true;
    }
    const dec = new TextDecoder();
    const pieces = [];
    for (let at = 0; at < enc.length;) {
      let end = Math.min(at + PIECE_BYTES, enc.length);
      // Never cut inside a character: back up over continuation bytes.
      while (end < enc.length && end > at && (enc[end] & 0xc0) === 0x80) end--;
      pieces.push(dec.decode(enc.subarray(at, end)));
      at = end;
    }
    pieceSeq = (pieceSeq + 1) % 1000000;
    const id = String(Date.now()) + String(pieceSeq).padStart(6, "0");
    pieces.forEach((d, i) => {
      s.ctl.send('{"t":"~part","id":' + id + ',"i":' + i + ',"n":' + pieces.length +
                 ',"d":' + JSON.stringify(d) + "}");
    });
    return true;
  }

  function onCtl(s, m) {
    switch (m.t) {
      case "hello":
        s.screens = Array.isArray(m.screens) ? m.screens : [];
        s.current = String(m.current || "");
        fillScreens(s);
        s.waiting = "";
        s.inputNote = [
          m.screenOk === false ? "Karşı tarafın ekranı bu masaüstünde paylaşılamıyor." : "",
          m.inputOk === false ? "Karşı tarafta uzaktan fare ve klavye kullanılamıyor." : "",
          m.clip && typeof m.clip === "object" && m.clip.ok === false && typeof m.clip.error === "string" &&
              m.clip.error ? "Pano paylaşılamıyor: " + m.clip.error : "",
        ].filter(Boolean).join(" ");
        setNote(s.inputNote);
        if (m.block && typeof m.block === "object") showBlock(m.block.on === true, m.block.error, "");
        break;
      case "status":
        // The host waits for something before it can share its screen (the
        // person answering a permission dialog); a new "hello" follows.
        s.waiting = String(m.text ?? "");
        setNote(s.waiting);
        if (s.waiting) sysLine(s.waiting);
        break;
      case "screen-changed":
        s.current = String(m.current || "");
        fillScreens(s);
        break;
      case "screens":
        s.screens = Array.isArray(m.screens) ? m.screens : [];
        s.current = String(m.current || "");
        fillScreens(s);
        break;
      case "block-state":
        showBlock(m.on === true, m.error, m.by);
        break;
      case "chat":
        chatLine(String(m.text ?? ""), false);
        if ($("panel").classList.contains("closed")) $("panel").classList.remove("closed");
        break;
      case "clip":
        remoteClip(m);
        break;
      case "link":
        // What the host's picture fits into: its target rate, and whether it
        // is smaller than the preset's because the link is slow.
        s.link = {
          bps: Number(m.bps) || 0,
          reduced: m.reduced === true,
          w: Number(m.w) || 0,
          h: Number(m.h) || 0,
        };
        break;
      case "bye":
        endSession(END_REASONS[m.reason] || "Karşı taraf oturumu sonlandırdı.", false);
        break;
      default:
        break;
    }
  }

  function fillScreens(s) {
    const sel = $("screen-select");
    sel.replaceChildren();
    s.screens.forEach((sc, i) => {
      const o = document.createElement("option");
      o.value = String(sc.id ?? "");
      o.textContent = (sc.name || "Ekran " + (i + 1)) + " (" + sc.w + "×" + sc.h + ")" +
          (sc.primary ? " ★" : "");
      sel.appendChild(o);
    });
    sel.value = s.current;
    sel.disabled = s.screens.length < 2;
  }

  function showBlock(on, error, by) {
    $("lock-switch").checked = on;
    if (typeof error === "string" && error) {
      setNote("Yerel kilit açılamadı: " + error);
      toast("Yerel kilit açılamadı: " + error);
    } else if (by === "user") {
      setNote("");
      toast("Karşı taraf fare ve klavye kontrolünü geri aldı.");
      sysLine("Karşı taraf fare ve klavye kontrolünü geri aldı.");
    } else if (session) {
      setNote(session.inputNote);
    }
  }

  function setNote(text) {
    const el = $("stage-note");
    el.textContent = text;
    el.hidden = !text;
  }

  // ---------------------------------------------------------------------
  // Chat.

  function chatLine(text, me) {
    const b = document.createElement("div");
    b.className = "bubble " + (me ? "me" : "them");
    const from = document.createElement("div");
    from.className = "from";
    from.textContent = me ? "Siz" : "Karşı taraf";
    const body = document.createElement("div");
    body.textContent = text;
    b.append(from, body);
    const log = $("chat-log");
    log.appendChild(b);
    log.scrollTop = log.scrollHeight;
  }

  function sysLine(text) {
    const el = document.createElement("div");
    el.className = "sys";
    el.textContent = text;
    const log = $("chat-log");
    log.appendChild(el);
    log.scrollTop = log.scrollHeight;
  }

  // ---------------------------------------------------------------------
  // Remote input.

  // Where the picture sits inside the video element (object-fit: contain
  // leaves bars on two sides), in client coordinates.
  function pictureRect() {
    const v = $("screen");
    const r = v.getBoundingClientRect();
    const vw = v.videoWidth;
    const vh = v.videoHeight;
    if (!vw || !vh || !r.width || !r.height) return null;
    const scale = Math.min(r.width / vw, r.height / vh);
    const w = vw * scale;
    const h = vh * scale;
    return {left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h};
  }

  // The pointer as fractions of the remote screen; the device maps them onto
  // the screen it shows.
  function toRemote(e) {
    const p = pictureRect();
    if (!p) return null;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return {x: clamp((e.clientX - p.left) / p.width), y: clamp((e.clientY - p.top) / p.height)};
  }

  // Keys held down here, so that they can be let go when focus leaves.
  const heldKeys = new Set();
  const heldButtons = new Set();
  // While a clipboard read runs before a paste, input waits behind it so
  // that the paste sees the new clipboard.
  let inputGate = null;
  const pendingInput = [];

  function sendInput(m) {
    if (inputGate || pendingInput.length) {
      pendingInput.push(m);
      return;
    }
    ctlSend(session, m);
  }
  function flushPendingInput() {
    if (inputGate) return;
    while (pendingInput.length) ctlSend(session, pendingInput.shift());
  }
  function holdInputUntil(p) {
    const gate = Promise.race([p, new Promise((r) => setTimeout(r, 1000))]).catch(() => {});
    inputGate = gate;
    gate.then(() => {
      if (inputGate === gate) inputGate = null;
      flushPendingInput();
    });
  }

  function releaseAllLocal() {
    heldKeys.clear();
    heldButtons.clear();
    pendingInput.length = 0;
  }

  function inputActive() {
    return session && session.ctl && session.ctl.readyState === "open";
  }

  let moveQueued = null;
  function queueMove(pos) {
    const first = !moveQueued;
    moveQueued = pos;
    if (!first) return;
    requestAnimationFrame(() => {
      const p = moveQueued;
      moveQueued = null;
      if (p && inputActive()) sendInput({t: "mm", x: p.x, y: p.y});
    });
  }

  function setupInput() {
    const v = $("screen");
    const stage = $("stage");
    v.addEventListener("mousemove", (e) => {
      if (!inputActive()) return;
      const p = toRemote(e);
      if (p) queueMove(p);
    });
    v.addEventListener("mousedown", (e) => {
      stage.focus();
      if (!inputActive() || e.button > 2) return;
      e.preventDefault();
      const p = toRemote(e);
      if (!p) return;
      moveQueued = null;
      heldButtons.add(e.button);
      sendInput({t: "md", b: e.button, x: p.x, y: p.y});
    });
    // Releases anywhere, so that a drag that leaves the picture ends.
    window.addEventListener("mouseup", (e) => {
      if (!inputActive() || !heldButtons.has(e.button)) return;
      heldButtons.delete(e.button);
      const p = toRemote(e);
      moveQueued = null;
      sendInput(p ? {t: "mu", b: e.button, x: p.x, y: p.y} : {t: "mu", b: e.button});
    });
    v.addEventListener("contextmenu", (e) => e.preventDefault());
    v.addEventListener("auxclick", (e) => e.preventDefault());
    v.addEventListener("wheel", (e) => {
      if (!inputActive()) return;
      e.preventDefault();
      // The device counts wheel steps in pixels.
      const k = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
      const p = toRemote(e);
      const m = {t: "wh", dx: e.deltaX * k, dy: e.deltaY * k};
      if (p) Object.assign(m, p);
      sendInput(m);
    }, {passive: false});

    stage.addEventListener("keydown", (e) => {
      if (!inputActive() || !e.code) return;
      // Everything goes to the remote desktop, the browser's own shortcuts
      // included where the browser lets the page have them.
      e.preventDefault();
      if (e.repeat && heldKeys.has(e.code)) {
        sendInput({t: "kd", c: e.code});
        return;
      }
      if (e.code === "KeyV" && (e.ctrlKey || e.metaKey)) {
        holdInputUntil(pushLocalClipboard());
      }
      heldKeys.add(e.code);
      sendInput({t: "kd", c: e.code});
    });
    stage.addEventListener("keyup", (e) => {
      if (!inputActive() || !e.code) return;
      e.preventDefault();
      heldKeys.delete(e.code);
      sendInput({t: "ku", c: e.code});
    });
    // Keys and buttons still down when focus leaves would stay down on the
    // device: let go of all of them there.
    const letGo = () => {
      if (!heldKeys.size && !heldButtons.size) return;
      heldKeys.clear();
      heldButtons.clear();
      if (inputActive()) sendInput({t: "release"});
    };
    stage.addEventListener("blur", letGo);
    window.addEventListener("blur", letGo);
    window.addEventListener("focus", () => {
      if (inputActive()) pushLocalClipboard();
    });

    $("keys-menu").addEventListener("change", (e) => {
      const keys = e.target.value.split(" ").filter(Boolean);
      e.target.value = "";
      if (keys.length && inputActive()) sendInput({t: "combo", keys});
      stage.focus();
    });
  }

  // ---------------------------------------------------------------------
  // Clipboard.

  let lastClip = "";  // what was last sent or received, to avoid echoes

  async function blobToDataURL(blob) {
    return new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(r.error);
      r.readAsDataURL(blob);
    });
  }

  function sendClip(m) {
    const key = m.text !== undefined ? "t:" + m.text : "i:" + m.image;
    if (key === lastClip) return;
    if (ctlSend(session, m)) lastClip = key;
  }

  // Reads this computer's clipboard, where the browser allows it, and sends
  // a new content to the device.
  async function pushLocalClipboard() {
    if (!navigator.clipboard) return;
    try {
      if (navigator.clipboard.read) {
        const items = await navigator.clipboard.read();
        for (const item of items) {
          if (item.types.includes("text/plain")) {
            const text = await (await item.getType("text/plain")).text();
            if (text) return sendClip({t: "clip", text});
          }
          if (item.types.includes("image/png")) {
            const blob = await item.getType("image/png");
            if (blob.size > MAX_CLIP_IMAGE) return;
            const url = await blobToDataURL(blob);
            return sendClip({t: "clip", image: "data:image/png;base64," + url.slice(url.indexOf(",") + 1)});
          }
        }
        return;
      }
      const text = await navigator.clipboard.readText();
      if (text) sendClip({t: "clip", text});
    } catch {
      // No permission or no focus: the paste box is the way then.
    }
  }

  // The last image from the device, kept as a Blob: the page's policy lets
  // it fetch nothing but its own origin.
  let clipImageURL = "";
  let clipImageBlob = null;
  // What the device's clipboard holds always lands in the panel, with its
  // Copy button; it reaches this computer's clipboard only by that button or
  // while the technician has switched "clip-sync" on for this session (it
  // starts off with every session).
  async function remoteClip(m) {
    const toClipboard = $("clip-sync").checked;
    if (typeof m.image === "string" && m.image) {
      lastClip = "i:" + m.image;
      const b64 = m.image.slice(m.image.indexOf(",") + 1);
      let blob;
      try {
        const bin = atob(b64);
        const buf = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) buf[i] = bin.charCodeAt(i);
        blob = new Blob([buf], {type: "image/png"});
      } catch {
        return;
      }
      if (clipImageURL) URL.revokeObjectURL(clipImageURL);
      clipImageURL = URL.createObjectURL(blob);
      clipImageBlob = blob;
      $("clip-remote").textContent = "Görüntü (" + bytes(blob.size) + ")";
      $("clip-image").href = clipImageURL;
      $("clip-image").hidden = false;
      $("clip-copy").disabled = false;
      if (!toClipboard) return;
      try {
        await navigator.clipboard.write([new ClipboardItem({"image/png": blob})]);
      } catch {
        // Without clipboard access the image stays offered as a download.
      }
      return;
    }
    const text = typeof m.text === "string" ? m.text : "";
    lastClip = "t:" + text;
    $("clip-remote").textContent = text;
    $("clip-image").hidden = true;
    $("clip-copy").disabled = false;
    if (!toClipboard) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without clipboard access the text stays here to be copied by hand.
    }
  }

  async function copyRemoteClip() {
    try {
      if (!$("clip-image").hidden && clipImageBlob) {
        await navigator.clipboard.write([new ClipboardItem({"image/png": clipImageBlob})]);
      } else {
        await navigator.clipboard.writeText($("clip-remote").textContent);
      }
      toast("Panoya kopyalandı");
    } catch {
      // The document's copy command works where the asynchronous API is
      // refused.
      const sel = window.getSelection();
      const range = document.createRange();
      range.selectNodeContents($("clip-remote"));
      sel.removeAllRanges();
      sel.addRange(range);
      const ok = document.execCommand("copy");
      sel.removeAllRanges();
      toast(ok ? "Panoya kopyalandı" : "Kopyalanamadı: metni seçip kendiniz kopyalayın");
    }
  }

  function setupClipboard() {
    $("clip-copy").addEventListener("click", copyRemoteClip);
    $("paste-send").addEventListener("click", () => {
      const text = $("paste-box").value;
      if (!text || !inputActive()) return;
      lastClip = "";
      sendClip({t: "clip", text});
      $("paste-box").value = "";
      toast("Metin karşı panoya gönderildi");
    });
    // A paste that reaches the page outside its text fields goes to the
    // device's clipboard; the browser grants this without asking.
    document.addEventListener("paste", (e) => {
      const t = e.target;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
      if (!inputActive() || !e.clipboardData) return;
      const text = e.clipboardData.getData("text/plain");
      if (text) {
        e.preventDefault();
        sendClip({t: "clip", text});
      }
    });
  }

  // ---------------------------------------------------------------------
  // Files.
  //
  // Transfers are keyed by direction and id; ids of outgoing files are ours,
  // ids of incoming files are the device's.

  function setupFile(s, dc) {
    s.file = dc;
    s.outNext = 1;
    s.transfers = new Map();
    dc.binaryType = "arraybuffer";
    dc.bufferedAmountLowThreshold = FILE_LOW;
    dc.onmessage = (e) => onFileMessage(s, e.data);
    dc.onclose = () => failTransfers(s, "bağlantı kesildi");
  }

  function transferRow(s, t) {
    if (!t.row) {
      const li = document.createElement("li");
      const head = document.createElement("div");
      head.className = "head";
      const glyph = document.createElement("span");
      glyph.textContent = t.dir === "out" ? "↑" : "↓";
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = t.name;
      name.title = t.name;
      const cancel = document.createElement("button");
      cancel.type = "button";
      cancel.className = "cancel";
      cancel.textContent = "✕";
      cancel.title = "İptal";
      cancel.addEventListener("click", () => {
        if (t.state === "active") cancelTransfer(s, t);
        else li.remove();
      });
      head.append(glyph, name, cancel);
      const bar = document.createElement("progress");
      bar.max = 100;
      const meta = document.createElement("div");
      meta.className = "meta";
      li.append(head, bar, meta);
      t.row = li;
      t.bar = bar;
      t.meta = meta;
      $("transfers").prepend(li);
    }
    t.bar.value = t.size ? Math.round(t.done / t.size * 100) : 100;
    t.row.classList.toggle("failed", t.state === "error" || t.state === "cancelled");
    t.row.dataset.state = t.state;
    t.meta.replaceChildren();
    if (t.state === "active") {
      t.meta.textContent = t.bar.value + "% · " + bytes(t.done) + " / " + bytes(t.size);
    } else if (t.state === "done" && t.dir === "in") {
      const a = document.createElement("a");
      a.className = "link";
      a.href = t.url;
      a.download = t.name;
      a.textContent = "Alındı — indir";
      t.meta.appendChild(a);
    } else if (t.state === "done") {
      t.meta.textContent = "Gönderildi";
    } else if (t.state === "cancelled") {
      t.meta.textContent = "İptal edildi";
    } else if (t.state === "error") {
      t.meta.textContent = "Hata: " + (t.error || "");
    }
  }

  function finish(s, t, state, error) {
    if (t.state !== "active") return;
    t.state = state;
    t.error = error || "";
    if (t.dir === "in") {
      if (state === "done") {
        const blob = new Blob(t.parts, {type: "application/octet-stream"});
        t.url = URL.createObjectURL(blob);
        sysLine("Dosya alındı: " + t.name);
      }
      t.parts = [];
    }
    if (t.wake) t.wake();
    transferRow(s, t);
  }

  function failTransfers(s, error) {
    if (!s.transfers) return;
    for (const t of s.transfers.values()) finish(s, t, "error", error);
  }

  function cancelTransfer(s, t) {
    if (t.state !== "active") return;
    if (s.file && s.file.readyState === "open") {
      s.file.send(JSON.stringify({t: "abort", id: t.id, dir: t.dir}));
    }
    finish(s, t, "cancelled");
  }

  // A name from the device is only ever used as a download's suggested
  // name; the browser makes it safe for this computer.
  function onFileMessage(s, data) {
    if (typeof data === "string") {
      let m;
      try {
        m = JSON.parse(data);
      } catch {
        return;
      }
      if (!m || typeof m !== "object") return;
      const id = Number(m.id) >>> 0;
      if (m.t === "start") {
        const old = s.transfers.get("in" + id);
        if (old) finish(s, old, "error", "yeniden başlatıldı");
        const t = {
          id, dir: "in", name: String(m.name ?? "dosya") || "dosya",
          size: Math.max(0, Math.trunc(Number(m.size) || 0)), done: 0, state: "active", parts: [],
        };
        s.transfers.set("in" + id, t);
        transferRow(s, t);
      } else if (m.t === "end") {
        const t = s.transfers.get("in" + id);
        // Fewer bytes than announced lost a piece on the way: that is not
        // the file, so it is never offered as one.
        if (t && t.state === "active") {
          if (t.done === t.size) finish(s, t, "done");
          else finish(s, t, "error", "dosya bildirilen boyuttan kısa kaldı");
        }
      } else if (m.t === "abort") {
        // "dir" is the direction as the device sees it: "out" stops a file
        // it was sending us, anything else one we are sending. An abort with
        // a reason is the device's failure, and it may come after our last
        // piece went out: a file it could not keep was not sent.
        const t = s.transfers.get((m.dir === "out" ? "in" : "out") + id);
        if (t && m.reason !== undefined) {
          if (t.dir === "out" && t.state === "done") t.state = "active";
          finish(s, t, "error", String(m.reason));
        } else if (t) {
          finish(s, t, "cancelled");
        }
      }
      return;
    }
    if (!(data instanceof ArrayBuffer) || data.byteLength < 4) return;
    const id = new DataView(data).getUint32(0);
    const t = s.transfers.get("in" + id);
    if (!t || t.state !== "active") return;
    t.parts.push(data.slice(4));
    t.done += data.byteLength - 4;
    const now = performance.now();
    if (!t.shown || now - t.shown > 150) {
      t.shown = now;
      transferRow(s, t);
    }
  }

  // Waits until the channel's queue is down to the low mark, the transfer
  // stops, or a second passes.
  function drained(s, t) {
    return new Promise((resolve) => {
      const dc = s.file;
      const done = () => {
        dc.removeEventListener("bufferedamountlow", done);
        clearTimeout(timer);
        t.wake = null;
        resolve();
      };
      const timer = setTimeout(done, 1000);
      dc.addEventListener("bufferedamountlow", done);
      t.wake = done;
    });
  }

  async function sendFile(s, file) {
    if (!s.file) return;
    const dc = s.file;
    const t = {id: s.outNext++ >>> 0, dir: "out", name: file.name, size: file.size, done: 0, state: "active"};
    s.transfers.set("out" + t.id, t);
    transferRow(s, t);
    try {
      if (dc.readyState !== "open") throw new Error("kanal kapandı");
      dc.send(JSON.stringify({t: "start", id: t.id, name: t.name, size: t.size}));
      const head = new DataView(new ArrayBuffer(4));
      head.setUint32(0, t.id);
      let shown = 0;
      for (let off = 0; off < file.size && t.state === "active";) {
        while (dc.bufferedAmount > FILE_HIGH && t.state === "active" && dc.readyState === "open") {
          await drained(s, t);
        }
        if (t.state !== "active") break;
        if (dc.readyState !== "open") throw new Error("kanal kapandı");
        const data = new Uint8Array(await file.slice(off, off + CHUNK_BYTES).arrayBuffer());
        if (t.state !== "active") break;
        const msg = new Uint8Array(4 + data.length);
        msg.set(new Uint8Array(head.buffer), 0);
        msg.set(data, 4);
        dc.send(msg);
        off += data.length;
        t.done = off;
        const now = performance.now();
        if (now - shown > 150) {
          shown = now;
          transferRow(s, t);
        }
      }
      if (t.state === "active") {
        dc.send(JSON.stringify({t: "end", id: t.id}));
        finish(s, t, "done");
      }
    } catch (e) {
      finish(s, t, "error", e && e.message ? e.message : String(e));
    }
  }

  // Files go one after another, in the order they were picked or dropped.
  function sendFiles(list) {
    const s = session;
    if (!s || !s.file) {
      toast("Dosya kanalı hazır değil");
      return;
    }
    const files = Array.from(list || []).filter((f) => f && f.size !== undefined);
    if (!files.length) return;
    $("panel").classList.remove("closed");
    s.fileChain = (s.fileChain || Promise.resolve()).then(async () => {
      for (const f of files) {
        if (session !== s) return;
        await sendFile(s, f);
      }
    });
  }

  function setupFiles() {
    $("file-btn").addEventListener("click", () => $("file-pick").click());
    $("file-pick").addEventListener("change", (e) => {
      sendFiles(e.target.files);
      e.target.value = "";
    });
    const stage = $("stage");
    let depth = 0;
    stage.addEventListener("dragenter", (e) => {
      if (!e.dataTransfer || !e.dataTransfer.types.includes("Files")) return;
      e.preventDefault();
      depth++;
      $("drop-hint").hidden = false;
    });
    stage.addEventListener("dragover", (e) => {
      if (!e.dataTransfer || !e.dataTransfer.types.includes("Files")) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
    });
    stage.addEventListener("dragleave", () => {
      depth = Math.max(0, depth - 1);
      if (!depth) $("drop-hint").hidden = true;
    });
    stage.addEventListener("drop", (e) => {
      e.preventDefault();
      depth = 0;
      $("drop-hint").hidden = true;
      if (e.dataTransfer) sendFiles(e.dataTransfer.files);
    });
  }

  // ---------------------------------------------------------------------
  // Statistics.

  function rateText(bps) {
    return bps >= 1e6 ? (bps / 1e6).toFixed(1) + " Mbit/s" : Math.round(bps / 1e3) + " kbit/s";
  }

  async function updateStats(s) {
    if (!s.pc || s.ended) return;
    let report;
    try {
      report = await s.pc.getStats();
    } catch {
      return;
    }
    let inbound = null;
    let pair = null;
    const byId = new Map();
    report.forEach((r) => {
      byId.set(r.id, r);
      if (r.type === "inbound-rtp" && r.kind === "video") inbound = r;
    });
    report.forEach((r) => {
      if (r.type === "transport" && r.selectedCandidatePairId) pair = byId.get(r.selectedCandidatePairId);
    });
    if (!pair) {
      report.forEach((r) => {
        if (r.type === "candidate-pair" && r.nominated && r.state === "succeeded") pair = r;
      });
    }
    const parts = [];
    const prev = s.lastStats;
    if (inbound) {
      let fps = inbound.framesPerSecond;
      if (fps === undefined && prev && prev.frames !== undefined) {
        fps = (inbound.framesDecoded - prev.frames) / ((inbound.timestamp - prev.ts) / 1000);
      }
      parts.push(Math.round(fps || 0) + " fps");
      if (prev && prev.bytes !== undefined && inbound.timestamp > prev.ts) {
        const bps = (inbound.bytesReceived - prev.bytes) * 8 / ((inbound.timestamp - prev.ts) / 1000);
        parts.push(rateText(bps));
      }
      if (s.link && s.link.bps > 0) parts.push("hedef " + rateText(s.link.bps));
      if (s.link && s.link.reduced) {
        parts.push("bağlantıya sığsın diye küçültüldü" +
                   (s.link.w > 0 ? " (" + s.link.w + "×" + s.link.h + ")" : ""));
      }
      s.lastStats = {frames: inbound.framesDecoded, bytes: inbound.bytesReceived, ts: inbound.timestamp};
    }
    if (pair) {
      if (pair.currentRoundTripTime !== undefined) parts.push(Math.round(pair.currentRoundTripTime * 1000) + " ms");
      const local = byId.get(pair.localCandidateId);
      const remote = byId.get(pair.remoteCandidateId);
      const relayed = (local && local.candidateType === "relay") || (remote && remote.candidateType === "relay");
      parts.push(relayed ? "Aktarmalı (TURN)" : "Doğrudan");
    }
    $("stats").textContent = parts.join(" · ");
  }

  // ---------------------------------------------------------------------
  // Controls.

  function setupControls() {
    $("login-form").addEventListener("submit", async (e) => {
      e.preventDefault();
      const id = $("device-id").value.replace(/\D/g, "");
      const password = $("password").value;
      const name = $("tech-name").value.trim();
      if (!id) return loginMessage("ID'yi girin.", false);
      if (!normPass(password)) return loginMessage("Şifreyi girin.", false);
      try {
        localStorage.setItem("temrik.name", name);
      } catch {
        // Private windows may refuse storage; the name is only a courtesy.
      }
      if (session) endSession("", true);
      $("connect-btn").disabled = true;
      loginMessage("Cihaz aranıyor…", true);
      session = newSession(id, password, name);
      const s = session;
      try {
        await openSignaling();
      } catch {
        if (session === s) endSession("Sunucuya bağlanılamadı.", false);
        return;
      }
      if (session !== s) return;
      sigSend({t: "connect", id, name: name || "Destek uzmanı", tech: techId()});
    });

    $("end-btn").addEventListener("click", () => endSession("Oturumu sonlandırdınız.", true));
    $("screen-select").addEventListener("change", (e) => {
      ctlSend(session, {t: "screen", id: e.target.value});
      $("stage").focus();
    });
    $("screens-refresh").addEventListener("click", () => ctlSend(session, {t: "screens-refresh"}));
    $("quality-select").addEventListener("change", (e) => {
      ctlSend(session, {t: "quality", q: e.target.value});
      $("stage").focus();
    });
    $("lock-switch").addEventListener("change", (e) => {
      const want = e.target.checked;
      // The switch shows what the device reports, not what was asked.
      e.target.checked = !want;
      ctlSend(session, {t: "block-local", on: want});
    });
    $("panel-btn").addEventListener("click", () => $("panel").classList.toggle("closed"));
    $("fullscreen-btn").addEventListener("click", async () => {
      if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
      try {
        await $("stage").requestFullscreen();
        // In full screen the browser lets the page have Esc, Alt+Tab and
        // the like.
        if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock();
      } catch {
        // Full screen refused: the page goes on in its window.
      }
      $("stage").focus();
    });
    document.addEventListener("fullscreenchange", () => {
      if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) {
        navigator.keyboard.unlock();
      }
    });
    $("chat-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const text = $("chat-input").value.trim();
      $("chat-input").value = "";
      if (!text) return;
      if (ctlSend(session, {t: "chat", text})) chatLine(text, true);
    });
    window.addEventListener("beforeunload", () => {
      if (session) endSession("", true);
    });
  }

  // ---------------------------------------------------------------------

  function start() {
    setupControls();
    setupInput();
    setupClipboard();
    setupFiles();
    if (params.get("id")) $("device-id").value = params.get("id");
    if (params.get("password")) $("password").value = params.get("password");
    try {
      $("tech-name").value = localStorage.getItem("temrik.name") || "";
    } catch {
      // No storage: the field starts empty.
    }
    iceLoaded = loadIceServers().then((list) => {
      iceServers = list;
    });
    openSignaling().catch(() => {});
    $("device-id").focus();
  }

  start();
})();

#!/usr/bin/env python3
"""Writes the starting inputs of every fuzz target into OUT/<target>/: requests, frames, datagrams,
payloads and files of the shapes the program reads, the test fixtures, and excerpts of the
recording corpus in every audio format (cut and converted here with ffmpeg, so nothing binary is
kept in the repository).

    make_seeds.py ROOT OUT [RECORDINGS]
ROOT is the checkout; RECORDINGS the folder of the corpus recordings (lena.wav and its siblings),
when installed."""
import base64, gzip, io, json, os, pathlib, re, struct, subprocess, sys, tempfile, zipfile

root, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
recordings = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None


def put(target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def frame(opcode, payload, fin=True, mask=b"\x37\xfa\x21\x3d"):
    payload = payload if isinstance(payload, bytes) else payload.encode()
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    n = len(payload)
    if n <= 125:
        head += bytes([m | n])
    elif n <= 65535:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


# --- HTTP heads --------------------------------------------------------------------------------
upgrade = ("GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n")
heads = {
    "get-root": "GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n\r\n",
    "get-query": "GET /?token=ABC234&name=Ana%20Mar%C3%ADa+L&role=controller HTTP/1.1\r\nHost: 192.168.1.20:8765\r\n\r\n",
    "upgrade": upgrade.format(path="/?token=ABC234", host="192.168.1.20:8765", extra="Origin: http://192.168.1.20:8765\r\n"),
    "version-8": upgrade.format(path="/", host="h", extra="").replace("Version: 13", "Version: 8"),
    "cookie": "GET /app.js?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47621\r\nCookie: a=1; quorvelle_host=00ff; b\r\n\r\n",
    "oauth": "GET /?code=4%2F0Ab&scope=email%20profile&state=xyz HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n",
    "no-line-end": "GET /only-a-line",
    "folded": "POST  /x  HTTP/1.0\nHost:\t a \nX-Empty:\n\n",
}
for name, text in heads.items():
    put("HttpHead", name, text)

# --- WebSocket frames (first byte: 0 session server, 1 front-end host) --------------------------
identify = json.dumps({"type": "IDENTIFY", "name": "Tablet bateria", "role": "controller"})
command = json.dumps({"type": "COMMAND", "commandId": "c1", "command": {"action": "TRANSPORT_CONTROL", "command": "PLAY"}})
to_native = json.dumps({"eventId": "toNative", "payload": {"action": "CORE_INVOKE", "id": "q1", "method": "getSongKeyIndex",
                                                           "payloadJson": "{\"songKey\":\"Bb\"}", "messageId": 7}})
session_frames = {
    "identify-command": frame(1, identify) + frame(1, command) + frame(8, b"\x03\xe8bye"),
    "fragments": frame(1, identify[:10], fin=False) + frame(9, b"ping") + frame(0, identify[10:]) + frame(8, b""),
    "unmasked-binary": frame(2, command, mask=None) + frame(10, b"pong", mask=None),
    "medium": frame(1, json.dumps({"type": "IDENTIFY", "name": "x" * 300})),
    "stray-continuation": frame(0, "abc"),
    "large-announced": bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 40),
}
for name, data in session_frames.items():
    put("WebSocketFrames", "session-" + name, b"\x00" + data)
put("WebSocketFrames", "host-to-native", b"\x01" + frame(1, to_native) + frame(9, b"") + frame(8, b"\x03\xe8"))
put("WebSocketFrames", "host-deep", b"\x01" + frame(1, "[" * 600 + "]" * 600))

# --- stdio lines --------------------------------------------------------------------------------
stdio = [
    '{"action":"TEST_CONNECTION"}',
    '{"action":"CORE_INVOKE","messageId":1,"id":"q1","method":"unknownMethod","payloadJson":"{}"}',
    '{"action":"LOAD_SONG","songId":"example","bpm":120,"tracks":[{"id":"drums","url":"/tmp/d.wav","instrumentType":"DRUMS"}]}',
    '{"action":"TRANSPORT_CONTROL","command":"PLAY"}\r',
    'not json',
    '{"a":[1,2,3],"b":{"c":null,"d":1e308,"e":-0.0,"f":"\\u00e9\\ud83c\\udfb8"}}',
]
put("StdioLines", "requests", "\n".join(stdio) + "\n")
put("StdioLines", "no-final-newline", '{"action":"TEST_CONNECTION"}\n{"action":"PING"}')
put("StdioLines", "big-array", '{"tracks":[' + ",".join(["1"] * 2000) + "]}\n")

# --- the session server over a connection ("@CODE@" stands for the access code, "@COOKIE@" for the
# cookie its answer sets) -------------------------------------------------------------------------
session_upgrade = upgrade.format(path="/?token=@CODE@&name=Bater%C3%ADa&role=controller", host="192.168.1.20:8765", extra="")
put("SessionServer", "viewer", "GET / HTTP/1.1\r\nHost: 192.168.1.20:8765\r\n\r\n")
put("SessionServer", "viewer-with-code", "GET /viewer?token=@CODE@ HTTP/1.1\r\nHost: 192.168.1.20:8765\r\n\r\n")
put("SessionServer", "asset", "GET /assets/app.js HTTP/1.1\r\n\r\n")
put("SessionServer", "asset-with-cookie", "GET /assets/app.js HTTP/1.1\r\nCookie: a=b; quorvelle_session=@COOKIE@\r\n\r\n")
put("SessionServer", "viewer-with-cookie-only", "GET / HTTP/1.1\r\nCookie: quorvelle_session=@COOKIE@\r\n\r\n")
put("SessionServer", "traversal", "GET /assets/../../../etc/passwd HTTP/1.1\r\n\r\n")
put("SessionServer", "wrong-code-upgrade", upgrade.format(path="/?token=ZZZZZZ", host="h", extra=""))
put("SessionServer", "device", session_upgrade.encode() + frame(1, identify) + frame(1, command) + frame(9, b"hi") + frame(8, b"\x03\xe8"))
put("SessionServer", "device-binary", session_upgrade.encode() + frame(2, identify, fin=False) + frame(0, "") + frame(8, b"\x03"))

# --- the front-end host ("@TOKEN@", "@COOKIE@", "@PORT@") ----------------------------------------
host_line = "Host: 127.0.0.1:@PORT@\r\n"
put("LoopbackHost", "start", "GET /?token=@TOKEN@&lang=es HTTP/1.1\r\n" + host_line + "\r\n")
put("LoopbackHost", "page", "GET / HTTP/1.1\r\n" + host_line + "Cookie: quorvelle_host=@COOKIE@\r\n\r\n")
put("LoopbackHost", "page-head", "HEAD /index.html HTTP/1.1\r\n" + host_line + "Cookie: x=y; quorvelle_host=@COOKIE@\r\n\r\n")
put("LoopbackHost", "bridge-script", "GET /__host/bridge.js HTTP/1.1\r\n" + host_line + "Cookie: quorvelle_host=@COOKIE@\r\n\r\n")
put("LoopbackHost", "console", "GET /__host/console/console.css HTTP/1.1\r\n" + host_line + "Cookie: quorvelle_host=@COOKIE@\r\n\r\n")
put("LoopbackHost", "app", "GET /app.js?v=2 HTTP/1.1\r\n" + host_line + "Cookie: quorvelle_host=@COOKIE@\r\n\r\n")
put("LoopbackHost", "foreign-host", "GET / HTTP/1.1\r\nHost: evil.example:80\r\n\r\n")
put("LoopbackHost", "post", "POST / HTTP/1.1\r\n" + host_line + "Cookie: quorvelle_host=@COOKIE@\r\n\r\n")
page_upgrade = upgrade.format(path="/__host/ws", host="127.0.0.1:@PORT@", extra="Origin: http://127.0.0.1:@PORT@\r\nCookie: quorvelle_host=@COOKIE@\r\n")
put("LoopbackHost", "page-link", page_upgrade.encode() + frame(1, to_native) + frame(9, b"p") + frame(1, "[1,") + frame(8, b"\x03\xe8"))
dev_upgrade = upgrade.format(path="/__host/ws?token=@TOKEN@", host="localhost:@PORT@", extra="Origin: http://127.0.0.1:5173\r\n")
put("LoopbackHost", "dev-link", dev_upgrade.encode() + frame(1, json.dumps({"eventId": "toNative", "payload": [1, "x", None]})))

# --- the sign-in listener ------------------------------------------------------------------------
put("OAuthLoopback", "code", heads["oauth"])
put("OAuthLoopback", "error", "GET /?error=access_denied&state=xyz HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n")
put("OAuthLoopback", "favicon", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n")
put("OAuthLoopback", "bytes", b"GET /?code=\xc3\x28\xff HTTP/1.1\r\n\r\n")

# --- the redundancy link ---------------------------------------------------------------------------
def fnv(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h or 0x51564842

auth = fnv(b"4821")
discovery = bytearray(52)
discovery[0:4] = b"QVRD"
discovery[4] = 1
discovery[5:41] = b"3f2c9a10-5b7e-4d21-9c3a-8e1f0b2d4c6a"
discovery[42] = 1
discovery[44:46] = struct.pack("<H", 8771)
discovery[48:52] = struct.pack("<I", auth)
put("Redundancy", "discovery", b"\x00\x01" + bytes(discovery))
put("Redundancy", "discovery-pin", b"\x00\x00" + bytes(discovery))
put("Redundancy", "heartbeat", b"\x01\x01" + struct.pack("<IIII", 0x51564842, auth, 7, 123456))
put("Redundancy", "position", b"\x02\x01" + struct.pack("<IIdIIII", auth, 9, 83.25, 0, 12000, 0, 1))
control = b""
for message in ({"type": "SONG_SYNC", "token": auth, "songId": "s1", "bpm": 120.5, "position": 12.5, "isPlaying": True},
                {"type": "MANIFEST", "token": auth, "manifest": "{\"songs\":[]}"},
                {"type": "SONG_NACK", "token": auth, "songId": "s1", "title": "Canción"},
                {"type": "SHUTDOWN", "token": 1},
                [1, 2]):
    text = json.dumps(message, ensure_ascii=False).encode()
    control += struct.pack(">I", len(text)) + text
pieces = b"".join(bytes([min(len(control[i:i + 40]), 40)]) + control[i:i + 40] for i in range(0, len(control), 40))
put("Redundancy", "control", b"\x03" + struct.pack("<I", auth) + pieces)
put("Redundancy", "control-bad-length", b"\x03" + struct.pack("<I", auth) + b"\x08" + b"\x7f\xff\xff\xff{}{}")

# --- chord charts (first byte: options) -------------------------------------------------------------
for i, chart in enumerate(sorted((root / "tests/fixtures/charts").glob("*.txt"))):
    put("ChordChart", chart.stem, bytes([i * 37 % 256]) + chart.read_bytes())
put("ChordChart", "chordpro-directives", b"\x10{title: Amazing}\n{key: G}\n{start_of_chorus}\n[G]Hola [D/F#]mundo [Em7]\n{end_of_chorus}\n{c: Puente}\n")

# --- core methods (first byte: the method's place in the table, second: 1 raw text, 0 JSON) ------
methods = ["parseAbletonXML", "parseAbletonFile", "parseCSVSections", "mapMarkerToSectionType", "isCountSection",
           "calculateCountInDuration", "detectTimeSignatureFromBeatmap", "detectTimeSignatureMapFromBeatmap", "transposeChord",
           "transformChordLine", "getSongKeyIndex", "countSyllables", "tempoMapToBeatmap", "calculatePreciseTime",
           "extractCuesInSection", "buildClipboardSnapshot", "computePasteForSection", "destinationHasExistingCues",
           "computeDeleteForSection", "detectSongOptionsChanges", "buildSongOptionsApplyPlan", "decideBoundaryAction",
           "parseChordChart", "companionBuildBundle", "parseUsbDescriptors", "automation"]
table = (root / "core/CoreService.cpp").read_text()
listed = [m for m in methods[:-1] if f'"{m}"' in table]
index = {m: listed.index(m) for m in listed}
index["automation"] = len(listed)

def core(name, method, payload, raw=False):
    if method in index:
        body = payload if isinstance(payload, bytes) else (payload if raw else json.dumps(payload)).encode()
        put("CoreMethods", name, bytes([index[method], 1 if raw else 0]) + body)

for xml in sorted((root / "tests/fixtures/core").glob("*.xml")):
    core("xml-" + xml.stem, "parseAbletonXML", xml.read_bytes(), raw=True)
    core("gz-" + xml.stem, "parseAbletonFile", gzip.compress(xml.read_bytes()), raw=True)
core("csv", "parseCSVSections", "Name,Start\nIntro,1.1.1\nVerso 1,5.1.1\nCoro,13.1.1\nCount In,0:00.000\n", raw=True)
core("csv-json", "parseCSVSections", {"csvText": "#,Name,Start\n1,Intro,0:00.000\n2,Coro,0:12.500\n", "bpm": 96,
                                      "timeSignature": [6, 8], "timeSignatureMap": [{"time": 0, "timeSignature": [6, 8]}]})
core("marker", "mapMarkerToSectionType", "Pre-Coro 2 x2", raw=True)
core("count-in", "calculateCountInDuration", {"bpm": 132, "timeSignature": [7, 8], "bars": 2})
core("beatmap", "detectTimeSignatureFromBeatmap", {"beatmap": [{"time": t * 0.5, "beat": t % 3 + 1} for t in range(12)]})
core("beatmap-map", "detectTimeSignatureMapFromBeatmap", {"beatmap": [{"time": t * 0.5, "beat": t % 4 + 1} for t in range(16)]})
core("transpose", "transposeChord", {"chord": "C#m7b5/G#", "semitones": -3, "preferFlats": True})
core("line", "transformChordLine", {"line": "G   D/F#   Em7  Cadd9", "semitones": 2, "notation": "roman", "songKeyIdx": 7})
core("key", "getSongKeyIndex", "Bbm", raw=True)
core("syllables", "countSyllables", "Canción de cuna, oíd", raw=True)
core("tempo", "tempoMapToBeatmap", {"tempoMap": [{"time": 0, "bpm": 120}, {"time": 8, "bpm": 90}], "duration": 20,
                                    "timeSignature": [3, 4]})
core("precise", "calculatePreciseTime", {"beat": 17.5, "tempoMap": [{"time": 0, "bpm": 100}], "timeSignatureMap": []})
cues = [{"id": "a", "time": 1.0, "busId": "A", "messageType": "NOTE_ON", "value": 60, "velocity": 100},
        {"id": "b", "time": 3.5, "busId": "B", "messageType": "PC", "value": 4}]
section = {"id": "s1", "startTime": 0.5, "duration": 4.0}
beats = [{"time": t * 0.5} for t in range(20)]
core("cues", "extractCuesInSection", {"cues": cues, "section": section, "beatmap": beats})
core("clipboard", "buildClipboardSnapshot", {"cues": cues, "section": section, "beatmap": beats, "busFilter": ["A"]})
core("paste", "computePasteForSection", {"clipboard": {"entries": [{"beatOffset": 0.5, "busId": "A", "messageType": "NOTE_ON", "value": 60}]},
                                         "destSection": section, "beatmap": beats, "existingCues": cues, "mode": "replace",
                                         "generatedIds": ["n1", "n2"]})
core("dest", "destinationHasExistingCues", {"destSection": section, "existingCues": cues, "busFilter": None})
core("delete", "computeDeleteForSection", {"section": section, "cues": cues})
options = {"activeVersionId": "v1", "bpm": 120, "pitch": 0, "songKey": "C", "endTime": 200}
core("options", "detectSongOptionsChanges", {"snapshot": options, "local": dict(options, bpm=90, songKey="D"), "ctx": {"isCurrentSong": True}})
core("plan", "buildSongOptionsApplyPlan", {"snapshot": options, "local": dict(options, pitch=-2), "ctx": {"isNextSong": True, "maxDuration": 200}})
core("boundary", "decideBoundaryAction", {"snapshot": {"sections": [section], "songMap": {"active": True, "entries": [{"sectionId": "s1"}]}},
                                          "dispatch": {"pendingSongMapIndex": 0}})
core("chart", "parseChordChart", {"rawText": "[Verso]\nG   D\nHola mundo\n", "options": {"songKey": "G", "displayNotation": 1}})
core("chart-raw", "parseChordChart", "INTRO: G D Em C\nG        D\nCuan grande es El\n", raw=True)
core("bundle", "companionBuildBundle", {"setlistId": "l1", "setlistName": "Domingo", "songs": [{"id": "s1", "title": "Uno", "bpm": 120}],
                                        "songIds": ["s1"]})
usb = bytes([18, 1, 0, 2, 0xEF, 2, 1, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1,
             9, 2, 40, 0, 2, 1, 0, 0x80, 50, 8, 0x0B, 0, 2, 1, 0, 0x20, 0,
             9, 4, 0, 0, 0, 1, 1, 0x20, 0, 9, 4, 1, 1, 1, 1, 2, 0x20, 0, 7, 5, 0x01, 5, 0x40, 0, 1])
core("usb", "parseUsbDescriptors", usb, raw=True)
core("automation", "automation", {"cues": [{"id": "c1", "time": 1, "transitionBeats": 2,
                                            "actions": [{"targetId": "bus1", "control": "volume", "value": 0.5},
                                                        {"targetId": "fx", "control": "enabled", "value": True}]}],
                                  "baseState": {"bus1:volume": 1, "fx:name": "hall"}, "overrides": [{"targetId": "bus1", "control": "mute"}],
                                  "songMap": {"active": True, "index": 0, "entries": [{"sectionId": "s1", "trimStart": 0, "trimEnd": 1}],
                                              "sections": [section]}, "time": 2.5, "bpm": 100})

# --- the upload queue's file and the audio settings file ---------------------------------------
job = {"jobId": "j1", "audioFileId": "f1", "contentHash": "ab" * 32, "localPath": "/home/u/stems/bajo.wav", "localPathB64": "",
       "sizeBytes": 1234567, "sampleRate": 48000, "channels": 2, "bitDepth": 24, "duration": 183.5, "workspaceId": "w",
       "kind": "audio", "refKind": "stem", "trackId": "t", "songId": "s", "padFileId": "", "padId": "", "mimeType": "audio/wav",
       "imageWidth": 0, "imageHeight": 0, "status": "UPLOADING", "progress": 40, "attempts": 1, "lastError": "",
       "createdAt": 1765300000000, "updatedAt": 1765300000500}
put("UploadQueue", "queue", json.dumps([job, dict(job, jobId="j2", status="DONE", createdAt=1)], indent=2))
put("UploadQueue", "empty", "[]")
put("UploadQueue", "object", '{"jobs": []}')

state = ('<?xml version="1.0" encoding="UTF-8"?>\n<DEVICESETUP deviceType="ALSA" audioOutputDeviceName="default" '
         'audioDeviceRate="48000.0" audioDeviceBufferSize="256" audioDeviceOutChans="11"><MIDIINPUT name="x" identifier="y"/></DEVICESETUP>')
settings = ('<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <VALUE name="driverType" val="JACK"/>\n'
            '  <VALUE name="deviceName" val="system"/>\n  <VALUE name="sampleRate" val="48000.0"/>\n'
            '  <VALUE name="bufferSize" val="256"/>\n  <VALUE name="sectionAnnounceFullBar" val="1"/>\n'
            '  <VALUE name="deviceManagerState">\n    ' + state.split("\n", 1)[1] + '\n  </VALUE>\n</PROPERTIES>\n')
put("AudioSettings", "settings", settings)
put("AudioSettings", "escaped-state", '<PROPERTIES><VALUE name="deviceManagerState" val="' +
    state.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;") + '"/></PROPERTIES>')

# --- audio: one target per format; excerpts of the recordings, and chunks the readers walk --------
audio_targets = {".wav": "AudioReaderWav", ".aiff": "AudioReaderAiff", ".flac": "AudioReaderFlac", ".ogg": "AudioReaderOgg",
                  ".mp3": "AudioReaderMp3"}


def audio_target(name):
    """The reader target of a file name: by its extension, else the containers FFmpeg reads."""
    suffix = "." + name.rsplit(".", 1)[-1]
    if name.endswith("opus.ogg"):
        return "AudioReaderContainers"
    return audio_targets.get(suffix, "AudioReaderContainers")


def riff_chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def aiff_chunk(cid, body):
    return cid + struct.pack(">I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


wav_format = riff_chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 22050, 22050 * 4, 4, 16))
wav_audio = riff_chunk(b"data", bytes(range(256)) * 4)
cue = riff_chunk(b"cue ", struct.pack("<I", 2) + struct.pack("<IIIIII", 1, 0, 0, 0, 0, 10) + struct.pack("<IIIIII", 2, 5, 0, 0, 0, 90))
adtl = riff_chunk(b"LIST", b"adtl" + riff_chunk(b"labl", struct.pack("<I", 1) + b"Verso\0") + riff_chunk(b"note", struct.pack("<I", 2) + b"x\0"))
info = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"INAM", b"Toma 3\0") + riff_chunk(b"ISFT", b"Lavf\0"))
smpl = riff_chunk(b"smpl", struct.pack("<9I", 0, 0, 0, 60, 0, 0, 0, 1, 0) + struct.pack("<6I", 0, 0, 10, 200, 0, 0))
acid = riff_chunk(b"acid", struct.pack("<IHHfIHHf", 1, 60, 0x8000, 0.0, 4, 4, 4, 120.0))
for name, chunks in {"metadata": riff_chunk(b"bext", bytes(602)) + wav_format + cue + adtl + info + smpl + acid + wav_audio,
                     "metadata-after-audio": wav_format + wav_audio + info + cue}.items():
    put("AudioReaderWav", name + ".wav", b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
rf64_chunks = riff_chunk(b"ds64", struct.pack("<QQQI", 0, 1024, 256, 0)) + wav_format + cue + wav_audio
rf64 = b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + rf64_chunks
put("AudioReaderWav", "rf64-metadata.wav", rf64[:20] + struct.pack("<Q", len(rf64) - 8) + rf64[28:])

aiff_common = aiff_chunk(b"COMM", struct.pack(">hIh", 2, 256, 16) + struct.pack(">HQ", 16383 + 14, 22050 << (63 - 14)))
aiff_sound = aiff_chunk(b"SSND", struct.pack(">II", 0, 0) + bytes(range(256)) * 4)
markers = aiff_chunk(b"MARK", struct.pack(">H", 2) + struct.pack(">HI", 1, 10) + b"\x05Verso" + struct.pack(">HI", 2, 200) + b"\x04Coro\0")
comments = aiff_chunk(b"COMT", struct.pack(">H", 1) + struct.pack(">IHH", 0, 1, 4) + b"nota")
instrument = aiff_chunk(b"INST", struct.pack(">bbbbbbh", 60, 0, 0, 127, 1, 127, 0) + struct.pack(">hhh", 1, 1, 2) * 2)
for name, form, chunks in (("metadata.aiff", b"AIFF", aiff_common + markers + comments + instrument + aiff_sound),
                           ("sowt.aiff", b"AIFC", aiff_chunk(b"FVER", struct.pack(">I", 0xA2805140))
                            + aiff_chunk(b"COMM", aiff_common[8:26] + b"sowt\x00\x00") + comments + aiff_sound)):
    put("AudioReaderAiff", name, b"FORM" + struct.pack(">I", 4 + len(chunks)) + form + chunks)

# --- stem files built from choices (StemStructure; the layout of the choices is in the builders,
# tests/fuzz/StemFileBuilder*.cpp). Every choice is a byte, 0 its most ordinary option, so these
# inputs are mostly zeros: each builds a well-formed file that the fuzzer then bends. -------------
def u16le(v):
    return struct.pack("<H", v)


def phrase(index):
    return bytes([3, index, 0])  # a whole phrase of the builders' list


def audio(length, fill=0, seed=42):
    return bytes([3]) + u16le(length) + bytes([fill, seed])  # a 16-bit length, noise (or the chosen fill)


wav_fmt = bytes([0, 0]) + bytes(7)  # fmt : tag 1, 2 channels, 44100 Hz, 16 bits, true align and rate, no extension
wav_data = bytes([1, 0]) + audio(4096)
wav_adtl = (bytes([2, 0, 3])  # LIST/adtl with three sub-chunks
            + bytes([0, 0, 0, 0, 0]) + phrase(0)  # labl, once, with a body, true size, identifier 1
            + bytes([1, 0, 0, 0, 0]) + phrase(1)  # note
            + bytes([2, 0, 0, 0, 0, 0]) + phrase(2))  # ltxt, sample length 1000
wav_info = bytes([3, 0, 2]) + bytes([0, 0]) + phrase(3) + bytes([3, 0]) + phrase(6)  # LIST/INFO: INAM, ISFT
wav_cue = bytes([4, 0, 2, 0, 0, 0])  # cue : two points
wav_smpl = bytes([5, 0, 1]) + bytes(4) + bytes(4)  # smpl: one loop
wav_bext = bytes([6, 0]) + phrase(1) + phrase(2) + bytes([6, 0, 0, 6, 0])
wav_xml = bytes([7, 0]) + phrase(2) + bytes([0, 0]) + bytes([8, 0]) + phrase(0) + bytes([0, 0])  # iXML, axml
wav_acid = bytes([9, 0]) + bytes(7)
put("StemStructure", "wav-pcm", bytes([0, 0]) + wav_fmt + wav_data)
put("StemStructure", "wav-metadata", bytes([0, 0]) + wav_fmt + wav_adtl + wav_info + wav_cue + wav_smpl + wav_bext + wav_xml
    + wav_acid + bytes([10, 0, 3]) + wav_data)
put("StemStructure", "wav-float-extensible", bytes([0, 0]) + bytes([0, 0, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1]) + wav_data)
put("StemStructure", "rf64", bytes([1, 0, 0, 0, 0, 0, 0]) + wav_fmt + wav_data + wav_cue)

aiff_comm = bytes([0, 0, 0, 0, 0, 0, 0])  # COMM: 2 channels, true frames, 16 bits, 44100 Hz, no compression
aiff_ssnd = bytes([1, 0, 0, 0]) + audio(4096)
aiff_mark = bytes([3, 0, 2, 0]) + bytes([0, 0]) + phrase(0) + bytes([0]) + bytes([0, 0]) + phrase(5) + bytes([0])
aiff_comt = bytes([4, 0, 1, 0, 0, 0]) + phrase(1) + bytes([0])
aiff_inst = bytes([5, 0, 0]) + bytes([60, 0, 0, 127, 1, 127, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0])
aiff_cate = bytes([6, 0, 0, 1, 2, 0])  # one record: "Drums", 50 bytes
put("StemStructure", "aiff-pcm", bytes([2, 0]) + aiff_comm + aiff_ssnd)
put("StemStructure", "aiff-metadata", bytes([2, 0]) + aiff_comm + aiff_mark + aiff_comt + aiff_inst + aiff_cate + aiff_ssnd)
put("StemStructure", "aifc-sowt", bytes([3, 0]) + bytes([2, 0, 0]) + bytes([0, 0, 0, 0, 0, 0, 0, 1]) + phrase(0) + bytes([0]) + aiff_ssnd)
put("StemStructure", "aifc-float", bytes([3, 0]) + bytes([2, 0, 0]) + bytes([0, 0, 0, 0, 2, 0, 0, 2]) + phrase(0) + bytes([0]) + aiff_ssnd)

def flac_frame(*subframes):
    return bytes([0, 0, 0, 0, 0, 0, 0]) + b"".join(subframes)  # built, fixed blocks of the stream's size, all from STREAMINFO


flac_constant = bytes([0, 0, 0, 7])  # a constant subframe, sine shape
flac_verbatim = bytes([3, 0, 1, 9])  # verbatim noise
flac_fixed = bytes([5, 0, 0, 0, 2, 4])  # fixed order 2, Rice parameter 4
flac_head = bytes([4, 0]) + bytes(9)  # 4096-sample blocks, 44100 Hz, 2 channels, 16 bits, true total, no MD5
put("StemStructure", "flac", flac_head + bytes([1, 0, 0, 3]) + phrase(0) + bytes([0, 1, 0]) + phrase(1) + bytes([0, 0])
    + flac_frame(flac_constant, flac_constant) + flac_frame(flac_verbatim, flac_fixed) + flac_frame(flac_fixed, flac_verbatim))

ogg_audio = bytes([0, 0, 0]) * 24  # real packets, their own granules, pages as libogg fills them
put("StemStructure", "ogg-vorbis", bytes([5]) + struct.pack("<I", 0x5157) + bytes([0, 0, 0, 0, 0, 0, 0]) + ogg_audio + bytes([0]))
put("StemStructure", "ogg-vorbis-mono-48k", bytes([5]) + struct.pack("<I", 7) + bytes([1, 1, 0, 0, 0, 0, 0]) + ogg_audio + bytes([0]))

# --- WAV and AIFF files built around a known audio chunk (PcmOwnAudio; the layout of the choices is
# in tests/fuzz/PcmOwnAudioFuzz.cpp): container, sample kind, channels, rate, chunks before and after
# the audio, the format chunk's place, the audio (a 16-bit frame count, noise from a seed), then the
# fields of the audio chunk, all true. ---------------------------------------------------------------
def own_audio(container, kind, channels, before=0, after=0, frames=2048):
    return (bytes([container, kind, channels, 0, before, after, 0]) + u16le(frames) + bytes([0, 1, 2, 3, 4])
            + bytes([0, 0, 0, 0]) * (before + after) + bytes(8))


for kind, name in enumerate(["s16", "u8", "s24", "s32", "float"]):
    put("PcmOwnAudio", f"wav-{name}", own_audio(0, kind, 1, before=1, after=1))
put("PcmOwnAudio", "rf64-stereo", own_audio(1, 0, 1, after=1))
for kind, name in enumerate(["s16", "s8", "s24", "s32"]):
    put("PcmOwnAudio", f"aiff-{name}", own_audio(2, kind, 1, before=1))
for kind, name in [(4, "float"), (5, "sowt16"), (6, "sowt24")]:
    put("PcmOwnAudio", f"aifc-{name}", own_audio(3, kind, 3))

# --- stdin lines on to the dispatcher: the requests the rows' tests send, one seed per action -----
requests = {}
for test in sorted((root / "tests/bridge").glob("*.cpp")):
    for raw in re.findall(r'R"\((\{"action": ?"[A-Z_]+".*?\})\)"', test.read_text()):
        try:
            request = json.loads(raw)
        except ValueError:
            continue
        requests.setdefault(request["action"], []).append(json.dumps(request, ensure_ascii=False))
for action, lines in sorted(requests.items()):
    put("Dispatcher", "action-" + action.lower(), "\n".join(lines) + "\n")
song = {"action": "LOAD_SONG", "messageId": 1, "songId": "s1", "bpm": 96, "numBars": 32, "timeSignature": [6, 8],
        "tracks": [{"id": "drums", "url": "/tmp/none/drums.wav", "instrumentType": "DRUMS", "volume": 0.8}],
        "sections": [{"id": "a", "name": "Verso", "startTime": 0, "duration": 8}], "beatmap": [{"time": t * 0.625, "beat": t % 6 + 1} for t in range(24)]}
put("Dispatcher", "song-then-play", "\n".join(json.dumps(x) for x in [
    song, dict(song), {"action": "TRANSPORT_CONTROL", "command": "PLAY", "messageId": 2}, {"action": "SET_BPM", "bpm": 120, "messageId": "3"},
    {"action": "TEST_CONNECTION"}, {"action": "EXPORT_MIX_CANCEL"}, {"action": "TRANSPORT_CONTROL", "command": "STOP", "messageId": 2.9},
    {"action": "UNKNOWN_ACTION", "messageId": -4}, [1, 2], "text"]) + "\n")

# --- the front-end host's resource provider: request targets -------------------------------------
for i, target in enumerate(["/", "/index.html", "/assets/app.js", "/assets/style.css", "/manifest.json", "/library.json",
                            "/localfile/Songs/s1/drums.wav", "/localfile/Songs/s1/cover%20image.png", "/localfile/Pads/pad+c.flac",
                            "/localfile/Images/foto.webp", "/localfile/%2e%2e/secret.txt", "/assets/../../secret.txt",
                            "/localfile/../Quorvelle-other/library.json", "/app.js?v=2", "/?token=abc", "/localfile/Songs%2Fs1%2Fdrums.wav",
                            "/localfile/%C3%A9", "//etc/passwd"]):
    put("ResourceProvider", f"target-{i:02d}", target)

# --- ids and file names joined to a folder -------------------------------------------------------
for i, name in enumerate(["0f8fad5b-d9cb-469f-a165-70867728950e", "~", "~root", "~/x", "~draft.wav", "../x", ".", "..", "...", "a:b/c",
                          "%7E", "100%", "/abs", "a\\b", "Songs/~/stems", "caf\u00e9.wav", ""]):
    put("ChildNames", f"name-{i:02d}", name)

# --- several devices at once on the session server (see the target for the steps' bytes) ---------
def steps(count, *moves):
    out = bytes([count - 1])
    for connection, move in moves:
        if move in ("shut", "reset", "pump"):
            out += bytes([{"shut": 0xC0, "reset": 0xE0, "pump": 0xF0}[move] | connection])
            continue
        move = move if isinstance(move, bytes) else move.encode()
        for at in range(0, len(move), 255):
            piece = move[at:at + 255]
            out += bytes([connection, len(piece)]) + piece
    return out

device = session_upgrade.encode()
half = len(device) // 2
put("SessionServerMulti", "two-devices", steps(2, (0, device[:half]), (1, device[:half]), (0, device[half:]), (1, device[half:]), (0, "pump"),
                                                   (0, frame(1, identify)), (1, frame(1, identify)), (0, "pump"), (0, frame(1, command)),
                                                   (1, "reset"), (0, frame(8, b"\x03\xe8"))))
put("SessionServerMulti", "viewers-and-wrong-codes", steps(10, *[(i, upgrade.format(path="/?token=WRONG" + str(i), host="h", extra="")) for i in range(10)],
                                                         (9, "pump"), (3, session_upgrade)))
put("SessionServerMulti", "assets-while-device", steps(3, (0, device), (1, "GET /assets/app.js HTTP/1.1\r\n\r\n"), (0, frame(1, identify)),
                                                           (2, "GET /viewer?token=@CODE@ HTTP/1.1\r\n\r\n"), (0, "pump"), (1, "shut"), (0, frame(1, command))))
# Ten connections at once, the server full; a page's file comes with the cookie only.
put("SessionServerMulti", "cookie-files-in-a-full-server", steps(10, *[(i, "GET /assets/app.js HTTP/1.1\r\n\r\n") for i in range(7)],
                                                               (7, "GET /?token=@CODE@ HTTP/1.1\r\n\r\n"),
                                                               (8, "GET /assets/app.js HTTP/1.1\r\nCookie: quorvelle_session=@COOKIE@\r\n\r\n"),
                                                               (9, "GET /assets/app.js HTTP/1.1\r\n\r\n"), (9, "pump")))

# --- the cloud back end's answers (first byte: bit 0 download, bit 1 image) ----------------------
def answer(status, body, extra=""):
    body = body if isinstance(body, bytes) else body.encode()
    return f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n{extra}Content-Length: {len(body)}\r\n\r\n".encode() + body

sep = b"@ANSWER@"
claim = answer("200 OK", json.dumps([{"id": "f-1", "upload_status": "pending"}]))
put("CloudAnswers", "upload", b"\x00" + sep.join([claim, answer("200 OK", "{}"), answer("200 OK", "null")]))
put("CloudAnswers", "upload-deduped", b"\x00" + answer("200 OK", json.dumps({"id": "f-1", "upload_status": "uploaded"})))
put("CloudAnswers", "upload-image-errors", b"\x02" + sep.join([claim, answer("413 Payload Too Large", "too large"), b""]))
put("CloudAnswers", "upload-refused", b"\x00" + answer("400 Bad Request", json.dumps({"message": "bad", "code": "P0001"})))
put("CloudAnswers", "upload-redirect", b"\x00" + sep.join([answer("307 Temporary Redirect", "", "Location: http://127.0.0.1:@PORT@/again\r\n"), claim,
                                                            answer("200 OK", "{}"), answer("204 No Content", "")]))
signed = answer("200 OK", json.dumps({"signedUrl": "http://127.0.0.1:@PORT@/object?sig=1", "mimeType": "audio/wav"}))
put("CloudAnswers", "download", b"\x01" + sep.join([signed, b"HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\nRIFF....WAVEfmt stem bytes"]))
put("CloudAnswers", "download-image-chunked", b"\x03" + sep.join([
    answer("200 OK", json.dumps([{"downloadUrl": "http://127.0.0.1:@PORT@/img", "mimeType": "image/webp"}])),
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nRIFF.\r\n0\r\n\r\n"]))
put("CloudAnswers", "download-cut", b"\x01" + sep.join([signed, b"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\nRIFF"]))
put("CloudAnswers", "download-file-url", b"\x01" + answer("200 OK", json.dumps({"signedUrl": "file:///etc/passwd"})))

# --- the update feed's manifest and its package ------------------------------------------------
manifest = {"version": "1.4.3", "package": "quorvelle-1.4.3.zip", "size": 12345678, "sha256": "0123456789abcdef" * 4}
put("UpdateManifest", "newer", json.dumps(manifest, indent=2))
put("UpdateManifest", "same", json.dumps(dict(manifest, version="1.4.2")))
put("UpdateManifest", "older-longer", json.dumps(dict(manifest, version="1.4.1.9")))
put("UpdateManifest", "refused-name", json.dumps(dict(manifest, package="../quorvelle.zip")))
put("UpdateManifest", "extra-members", json.dumps(dict(manifest, notes="Correcciones", assets=[1, 2, {"a": None}])))
put("UpdateManifest", "huge-size", json.dumps(manifest).replace("12345678", "18446744073709551616"))

def package(entries, modes=None):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, (2025, 1, 2, 3, 4, 5))
            info.compress_type = method
            info.external_attr = ((modes or {}).get(name, 0o100755 if name == "quorvelle" else 0o100644)) << 16
            z.writestr(info, data)
    return buffer.getvalue()

stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
put("UpdateArchive", "install", package([("quorvelle", b"\x7fELF new program", deflated), ("quorvelle-update", b"\x7fELF helper", stored),
                                         ("frontend/", b"", stored), ("frontend/index.html", b"<html></html>" * 20, deflated)]))
put("UpdateArchive", "no-program", package([("readme.txt", b"hola", stored)]))
put("UpdateArchive", "traversal", package([("quorvelle", b"p", stored), ("../evil", b"x", stored)]))
put("UpdateArchive", "absolute", package([("quorvelle", b"p", stored), ("/tmp/evil", b"x", stored)]))
put("UpdateArchive", "symlink", package([("quorvelle", b"p", stored), ("link", b"/etc", stored)], {"link": 0o120777}))
put("UpdateArchive", "modes", package([("quorvelle", b"p", stored), ("locked/", b"", stored), ("locked/x", b"x", stored)], {"locked/": 0o040000}))
put("UpdateArchive", "empty", b"PK\x05\x06" + b"\x00" * 18)

# --- the GPU-mode guard's state file and the library file -------------------------------------------
gpu = {"mode": "auto", "lastBootSucceeded": False, "consecutiveFailures": 2, "lastBootAt": "2025-12-01T10:00:00.000Z",
       "lastSuccessAt": "2025-11-30T09:00:00.000Z", "legacyAutoMigrated": True, "cleanupV2Migrated": False}
put("GpuBootState", "state", json.dumps(gpu, indent=2))
put("GpuBootState", "legacy-mode", json.dumps(dict(gpu, mode="force-software", cleanupV2Migrated=False)))
put("GpuBootState", "strings", json.dumps(dict(gpu, consecutiveFailures="7", lastBootSucceeded="yes")))
put("GpuBootState", "cut", json.dumps(gpu)[:40])

library = {"songs": [{"id": "s1", "title": "Canción de cuna", "bpm": 96, "tracks": [{"id": "t1", "file": "Songs/s1/drums.wav"}]}],
           "setlists": [{"id": "l1", "name": "Domingo", "songIds": ["s1"]}], "version": 3}
put("LibraryJson", "library", json.dumps(library, indent=2, ensure_ascii=False))
put("LibraryJson", "crlf", json.dumps(library, indent=1).replace("\n", "\r\n"))
put("LibraryJson", "mixed-breaks", b"{\r\n\"a\": 1,\n\r\"b\": \"\r\r\n\"}\n")
put("LibraryJson", "bytes", b"\xef\xbb\xbf{\"t\": \"\xc3\x28\xff\xed\xa0\x80\"}\x00tail")

# --- audio: excerpts of the recordings in every format ------------------------------------------
if recordings and (recordings / "lena.wav").is_file():
    lena = recordings / "lena.wav"
    with tempfile.TemporaryDirectory() as scratch:
        variants = {
            "s16.wav": ["-c:a", "pcm_s16le"], "s24.wav": ["-c:a", "pcm_s24le"], "f32.wav": ["-c:a", "pcm_f32le"],
            "u8-mono.wav": ["-c:a", "pcm_u8", "-ac", "1"], "rf64.wav": ["-c:a", "pcm_s16le", "-rf64", "always"],
            "s16.aiff": ["-c:a", "pcm_s16be"], "s24.aiff": ["-c:a", "pcm_s24be"], "flac": ["-c:a", "flac"],
            "vorbis.ogg": ["-c:a", "libvorbis", "-q:a", "0"], "vorbis-mono.ogg": ["-c:a", "libvorbis", "-q:a", "0", "-ac", "1"],
            "opus.ogg": ["-c:a", "libopus", "-b:a", "24k", "-ar", "48000"],
            "tagged.mp3": ["-c:a", "libmp3lame", "-b:a", "32k"], "untagged.mp3": ["-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0"],
            "vbr.mp3": ["-c:a", "libmp3lame", "-q:a", "9"], "aac.m4a": ["-c:a", "aac", "-b:a", "24k"], "alaw.caf": ["-c:a", "pcm_alaw"],
            "vorbis.webm": ["-c:a", "libvorbis", "-q:a", "0"],
        }
        for name, codec in variants.items():
            target = pathlib.Path(scratch) / ("excerpt." + name)
            cut = ["ffmpeg", "-v", "error", "-y", "-ss", "1.0", "-t", "0.12", "-i", str(lena), "-ar", "22050"] + codec + [str(target)]
            if subprocess.run(cut).returncode == 0 and target.is_file():
                put(audio_target("excerpt." + name), "excerpt-" + name, target.read_bytes())
    # The recordings' own first bytes: real headers, cut where the input length ends.
    for real in sorted(recordings.glob("lena*")):
        if real.suffix in (".wav", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".m4a", ".aac", ".caf", ".webm"):
            put(audio_target(real.name), "head-" + real.name, real.read_bytes()[:16384])

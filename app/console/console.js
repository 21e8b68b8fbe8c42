// The program's built-in console: shows its state and plays songs made of stems on this machine.
// It talks only through window.__JUCE__.backend, as every front end does.
'use strict';
(function () {
  const backend = window.__JUCE__.backend;
  const $ = (id) => document.getElementById(id);

  const audioExtensions = ['wav', 'wave', 'aif', 'aiff', 'flac', 'ogg', 'oga', 'mp3', 'm4a', 'mp4', 'aac', 'opus', 'webm', 'caf', 'wma'];
  const eventCap = 500;

  const state = {
    playing: false,
    duration: 0,
    songId: '',
    tracks: [],              // { id, name, path, type, failed }
    peaks: null,             // { min: [], max: [] } of the loaded song
    latestUpdate: null,      // the newest PLAYBACK_UPDATE, drawn at the next frame
    dirty: { transport: true, events: true, bar: true },
  };
  // Figures a test (or a curious developer) can read: updates received and frames drawn.
  const stats = window.consoleStats = { updatesReceived: 0, framesDrawn: 0, lastReceivedTime: -1, lastDrawnTime: -1, handlerMsMax: 0, peakCount: 0, eventsReceived: 0, lastLoadProgress: -1 };

  function send(payload) { backend.emitEvent('toNative', payload); }

  //============================================================================
  // Typed events arrive as base64 FlatBuffers; the console reads the few it shows.
  const typedNames = { 8: 'DEBUG_LOG', 12: 'LOAD_PROGRESS', 15: 'TRACK_LOAD_ERROR', 37: 'AUDIO_DEVICES_LIST', 38: 'AUDIO_DEVICE_LOST', 39: 'AUDIO_CONFIG_ERROR' };
  // Sent as JSON first and typed after: the JSON form is the one used.
  const typedDuplicates = new Set([3, 19, 20, 27, 31, 32, 33, 34]);

  function decodeTyped(base64) {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    const view = new DataView(bytes.buffer);
    const utf8 = new TextDecoder();

    const table = (pos) => {
      const vtable = pos - view.getInt32(pos, true);
      const vtableSize = view.getUint16(vtable, true);
      const at = (i) => { const o = 4 + 2 * i; return o < vtableSize ? view.getUint16(vtable + o, true) : 0; };
      const ref = (i) => { const o = at(i); return o ? pos + o + view.getUint32(pos + o, true) : 0; };
      return {
        ubyte: (i, d = 0) => (at(i) ? view.getUint8(pos + at(i)) : d),
        int: (i, d = 0) => (at(i) ? view.getInt32(pos + at(i), true) : d),
        double: (i, d = 0) => (at(i) ? view.getFloat64(pos + at(i), true) : d),
        string: (i) => { const p = ref(i); return p ? utf8.decode(bytes.subarray(p + 4, p + 4 + view.getUint32(p, true))) : ''; },
        table: (i) => { const p = ref(i); return p ? table(p) : null; },
        strings: (i) => {
          const p = ref(i); const out = [];
          if (!p) return out;
          for (let k = 0, n = view.getUint32(p, true); k < n; k++) {
            const e = p + 4 + 4 * k, s = e + view.getUint32(e, true);
            out.push(utf8.decode(bytes.subarray(s + 4, s + 4 + view.getUint32(s, true))));
          }
          return out;
        },
        numbers: (i, size, read) => {
          const p = ref(i); const out = [];
          if (!p) return out;
          for (let k = 0, n = view.getUint32(p, true); k < n; k++) out.push(read(p + 4 + size * k));
          return out;
        },
      };
    };

    const root = table(view.getUint32(0, true));
    const type = root.ubyte(0);
    const body = root.table(1);
    const name = typedNames[type];
    if (!name || !body) return { action: 'TYPED_BRIDGE_V1', type, duplicate: typedDuplicates.has(type) };
    switch (type) {
      case 8: return { action: name, message: body.string(0) };
      case 12: return { action: name, songId: body.string(0), trackIndex: body.int(1), totalTracks: body.int(2), progress: body.int(3) };
      case 15: return { action: name, songId: body.string(0), trackId: body.string(1), trackName: body.string(2), url: body.string(3), diag: body.string(4) };
      case 37: return {
        action: name, drivers: body.strings(0), currentDriver: body.string(1), devices: body.strings(2), currentDevice: body.string(3),
        sampleRates: body.numbers(4, 8, (p) => view.getFloat64(p, true)), bufferSizes: body.numbers(5, 4, (p) => view.getInt32(p, true)),
        currentSampleRate: body.double(6), currentBufferSize: body.int(7), maxOutputChannels: body.int(8, 2),
      };
      case 38: return { action: name };
      case 39: return { action: name, operation: body.string(0), error: body.string(1) };
    }
    return { action: 'TYPED_BRIDGE_V1', type };
  }

  //============================================================================
  // The event stream: capped, filtered, drawn at most once per frame.
  const events = [];
  function logEvent(action, payload) {
    let text;
    try { text = JSON.stringify(payload); } catch (e) { text = String(payload); }
    if (text && text.length > 400) text = text.slice(0, 400) + '…';
    events.push({ at: new Date().toISOString().slice(11, 23), action: action || '', text: text || '' });
    stats.eventsReceived++;
    if (events.length > eventCap) events.splice(0, events.length - eventCap);
    state.dirty.events = true;
  }

  function drawEvents() {
    const filter = $('eventFilter').value.trim().toLowerCase();
    const showUpdates = $('showUpdates').checked;
    const shown = events.filter((e) => (showUpdates || e.action !== 'PLAYBACK_UPDATE')
      && (!filter || e.action.toLowerCase().includes(filter) || e.text.toLowerCase().includes(filter)));
    const log = $('eventLog');
    const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.textContent = shown.map((e) => e.at + ' ' + e.text).join('\n');
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  //============================================================================
  // Program and device.
  function showDevices(list) {
    $('deviceType').textContent = list.currentDriver || '-';
    $('deviceName').textContent = list.currentDevice || '(none open)';
    $('deviceRate').textContent = list.currentSampleRate ? list.currentSampleRate + ' Hz' : '-';
    $('deviceBuffer').textContent = list.currentBufferSize ? list.currentBufferSize + ' frames' : '-';
    $('deviceOutputs').textContent = String(list.maxOutputChannels);
    fillSelect($('typeSelect'), list.drivers, list.currentDriver);
    fillSelect($('deviceSelect'), list.devices, list.currentDevice);
    fillSelect($('rateSelect'), list.sampleRates.map(String), list.currentSampleRate ? String(list.currentSampleRate) : '');
    fillSelect($('bufferSelect'), list.bufferSizes.map(String), list.currentBufferSize ? String(list.currentBufferSize) : '');
  }

  function fillSelect(select, values, current) {
    select.textContent = '';
    const all = values.slice();
    if (current && !all.includes(current)) all.unshift(current);
    for (const value of all) {
      const option = document.createElement('option');
      option.value = option.textContent = value;
      select.appendChild(option);
    }
    select.value = current || '';
  }

  function showDeviceAlert(text, bad) {
    const alert = $('deviceAlert');
    alert.textContent = text;
    alert.className = 'badge ' + (bad ? 'bad' : 'ok');
  }

  //============================================================================
  // Songs.
  function fileName(path) { return path.replace(/\/+$/, '').split('/').pop(); }

  // The instrument type a stem's file name suggests; the engine's default otherwise.
  function guessType(path) {
    const name = fileName(path).toLowerCase();
    if (/click|metronom/.test(name)) return 'CLICK';
    if (/drum|kick|snare|hat|tom|overhead|cymbal/.test(name)) return 'DRUMS';
    if (/bass/.test(name)) return 'BASS';
    if (/key|piano|organ|synth|rhodes/.test(name)) return 'KEYS';
    if (/vocal|vox|voice|bgv|choir|sing/.test(name)) return 'VOCALS';
    return 'MELODIC';
  }

  function isAudioPath(path) {
    const dot = path.lastIndexOf('.');
    return dot > path.lastIndexOf('/') && audioExtensions.includes(path.slice(dot + 1).toLowerCase());
  }

  function loadSong() {
    const lines = $('paths').value.split('\n').map((l) => l.trim()).filter((l) => l.length > 0);
    const paths = lines.filter(isAudioPath);
    const skipped = lines.length - paths.length;
    const bpm = Number($('songBpm').value);
    const numerator = Math.round(Number($('tsNum').value)), denominator = Math.round(Number($('tsDen').value));
    if (paths.length === 0) { $('loadStatus').textContent = 'No audio file among the lines.'; return; }
    if (!(bpm > 0) || !(numerator > 0) || !(denominator > 0)) { $('loadStatus').textContent = 'Tempo and time signature must be positive.'; return; }

    state.songId = 'console-' + Date.now();
    state.tracks = paths.map((path, i) => ({ id: 't' + (i + 1), name: fileName(path), path, type: guessType(path), failed: false }));
    state.peaks = null;
    state.duration = 0;
    state.dirty.bar = true;
    buildTrackRows();
    $('liveBpm').value = String(bpm);
    $('livePitch').value = '0';
    $('loadProgress').value = 0;
    $('loadStatus').textContent = 'Loading ' + paths.length + ' track(s)' + (skipped ? '; ' + skipped + ' line(s) are not audio files and were left out' : '') + '…';
    send({
      action: 'LOAD_SONG', songId: state.songId, name: 'Console song', bpm, timeSignature: [numerator, denominator],
      tracks: state.tracks.map((t) => ({ id: t.id, name: t.name, url: t.path, instrumentType: t.type })),
    });
  }

  function buildTrackRows() {
    const box = $('tracks');
    box.textContent = '';
    for (const track of state.tracks) {
      const row = document.createElement('div');
      row.className = 'track';
      row.dataset.id = track.id;
      row.innerHTML = '<span class="name"></span><span class="type"></span>'
        + '<input type="range" min="-60" max="6" step="0.5" value="0" aria-label="level">'
        + '<output class="db">0.0 dB</output>'
        + '<label><input type="checkbox" class="mute"> M</label><label><input type="checkbox" class="solo"> S</label>';
      row.querySelector('.name').textContent = track.name;
      row.querySelector('.name').title = track.path;
      row.querySelector('.type').textContent = track.type;
      const level = row.querySelector('input[type=range]');
      level.addEventListener('input', () => {
        row.querySelector('.db').textContent = Number(level.value).toFixed(1) + ' dB';
        send({ action: 'SET_TRACK_VOLUME', id: track.id, volume: Number(level.value) });
      });
      row.querySelector('.mute').addEventListener('change', (e) => send({ action: 'SET_TRACK_MUTE', id: track.id, muted: e.target.checked }));
      row.querySelector('.solo').addEventListener('change', (e) => send({ action: 'SET_TRACK_SOLO', id: track.id, soloed: e.target.checked }));
      box.appendChild(row);
    }
  }

  function markFailed(trackId, diag) {
    const track = state.tracks.find((t) => t.id === trackId);
    if (!track) return;
    track.failed = true;
    const row = document.querySelector('.track[data-id="' + trackId + '"]');
    if (row) { row.classList.add('failed'); row.title = diag || ''; }
  }

  //============================================================================
  // Transport.
  function formatTime(seconds) {
    const s = Math.max(0, seconds || 0);
    const m = Math.floor(s / 60);
    const rest = s - m * 60;
    return m + ':' + (rest < 10 ? '0' : '') + rest.toFixed(1);
  }

  function currentTime() { return state.latestUpdate ? Number(state.latestUpdate.time) || 0 : 0; }

  function transport(command, extra) { send(Object.assign({ action: 'TRANSPORT_CONTROL', command }, extra || {})); }

  // From the song's start, Play counts in first when the count-in box is ticked.
  function play() {
    if (currentTime() > 0) transport('RESUME');
    else transport('PLAY', $('countIn').checked ? { fromStart: true, forceCountIn: true } : {});
  }

  function playOrPause() {
    if (state.playing) transport('PAUSE');
    else play();
  }

  function sendLoop() {
    const start = Number($('loopStart').value), end = Number($('loopEnd').value);
    transport('SET_LOOP_REGION', { start, end, active: $('loopOn').checked && end > start });
  }

  function drawBar() {
    const canvas = $('positionBar');
    const width = canvas.clientWidth || canvas.width;
    if (canvas.width !== width) canvas.width = width;
    const g = canvas.getContext('2d');
    const h = canvas.height;
    g.clearRect(0, 0, width, h);
    if (state.peaks && state.peaks.max.length) {
      const n = state.peaks.max.length;
      g.fillStyle = '#4a6fa5';
      for (let x = 0; x < width; x++) {
        const i = Math.min(n - 1, Math.floor(x * n / width));
        const top = Math.max(-1, Math.min(1, state.peaks.max[i])), bottom = Math.max(-1, Math.min(1, state.peaks.min[i]));
        const y0 = (1 - top) * h / 2, y1 = (1 - bottom) * h / 2;
        g.fillRect(x, y0, 1, Math.max(1, y1 - y0));
      }
    }
    if (state.duration > 0) {
      const start = Number($('loopStart').value), end = Number($('loopEnd').value);
      if ($('loopOn').checked && end > start) {
        g.fillStyle = 'rgba(230, 190, 60, 0.25)';
        g.fillRect(start / state.duration * width, 0, (end - start) / state.duration * width, h);
      }
      g.fillStyle = '#f0f0f0';
      g.fillRect(Math.min(width - 2, currentTime() / state.duration * width), 0, 2, h);
    }
  }

  function drawTransport() {
    $('songTime').textContent = formatTime(currentTime()) + ' / ' + formatTime(state.duration);
    $('play').disabled = state.playing;
    $('pause').disabled = !state.playing;
    $('applyStretch').disabled = state.playing;
    $('liveBpm').disabled = state.playing;
    $('livePitch').disabled = state.playing;
  }

  // One drawing per frame, whatever the rate of the updates: an update only replaces the last one.
  function frame() {
    if (state.dirty.transport) {
      state.dirty.transport = false;
      drawTransport();
      state.dirty.bar = true;
      stats.lastDrawnTime = currentTime();
    }
    if (state.dirty.bar) { state.dirty.bar = false; drawBar(); }
    if (state.dirty.events) { state.dirty.events = false; drawEvents(); }
    stats.framesDrawn++;
    requestAnimationFrame(frame);
  }

  //============================================================================
  // Events from the program.
  function onEvent(payload) {
    const started = performance.now();
    if (!payload || typeof payload !== 'object') return;
    let event = payload;
    if (payload.action === 'TYPED_BRIDGE_V1') {
      try { event = decodeTyped(String(payload.data || '')); } catch (e) { event = { action: 'TYPED_BRIDGE_V1', error: String(e) }; }
      if (event.duplicate) return;
    }
    const action = event.action || (event.status ? 'STATUS ' + event.status : '');
    logEvent(action, event);

    switch (event.action) {
      case 'BACKEND_READY':
        $('storageRoot').textContent = event.storageRoot || '-';
        $('link').textContent = 'engine ready';
        $('link').className = 'badge ok';
        send({ action: 'GET_AUDIO_DEVICES' });
        send({ action: 'GET_NATIVE_BUILD_INFO', id: 'console' });
        break;
      case 'NATIVE_BUILD_INFO':
        $('build').textContent = [event.buildConfig, event.juceVersion, event.compiler, event.buildDate].filter(Boolean).join(', ');
        break;
      case 'AUDIO_DEVICES_LIST':
        showDevices(event);
        break;
      case 'AUDIO_DEVICE_LOST':
        showDeviceAlert('audio device lost', true);
        break;
      case 'AUDIO_DEVICE_RECONNECTED':
        showDeviceAlert('reconnected: ' + (event.device || ''), false);
        send({ action: 'GET_AUDIO_DEVICES' });
        break;
      case 'AUDIO_CONFIG_ERROR':
        showDeviceAlert((event.operation || 'device') + ': ' + (event.error || 'error'), true);
        break;
      case 'AUDIO_FILE_PICKER_RESULT':
        if (event.id === 'console-folder' && !event.cancelled) $('paths').value = (event.paths || []).join('\n');
        else if (event.id === 'console-folder') $('loadStatus').textContent = 'No folder picked (the picker needs zenity or kdialog).';
        break;
      case 'LOAD_PROGRESS':
        if (event.songId !== state.songId) break;
        $('loadProgress').value = event.progress;
        stats.lastLoadProgress = event.progress;
        break;
      case 'TRACK_LOAD_ERROR':
        if (event.songId === state.songId || !event.songId) markFailed(event.trackId, event.diag);
        break;
      case 'SESSION_LOADED':
        if (event.songId !== state.songId) break;
        state.duration = Number(event.audioDuration) || 0;
        $('loadProgress').value = 100;
        $('loadStatus').textContent = event.error ? 'Load failed: ' + event.error
          : 'Loaded ' + event.trackCount + ' of ' + state.tracks.length + ' track(s), ' + formatTime(state.duration) + ' at ' + event.sampleRate + ' Hz.';
        $('loopEnd').value = state.duration.toFixed(1);
        state.dirty.transport = true;
        break;
      case 'WAVEFORM_UPDATE':
        if (event.songId !== state.songId) break;
        state.peaks = { max: event.peaksMax || event.peaks || [], min: event.peaksMin || (event.peaks || []).map((v) => -v) };
        stats.peakCount = state.peaks.max.length;
        state.dirty.bar = true;
        break;
      case 'PLAYBACK_UPDATE':
        stats.updatesReceived++;
        state.latestUpdate = event;
        state.playing = !!event.isPlaying;
        stats.lastReceivedTime = Number(event.time) || 0;
        state.dirty.transport = true;
        break;
    }
    if (event.status === 'CONNECTED' && $('link').textContent === 'connecting') { $('link').textContent = 'connected'; $('link').className = 'badge ok'; }
    stats.handlerMsMax = Math.max(stats.handlerMsMax, performance.now() - started);
  }

  //============================================================================
  function wire() {
    $('version').textContent = 'version ' + (document.querySelector('meta[name=quorvelle-version]').content || '?');

    $('typeSelect').addEventListener('change', (e) => send({ action: 'SET_AUDIO_DRIVER', driver: e.target.value }));
    $('deviceSelect').addEventListener('change', (e) => send({ action: 'SET_AUDIO_DEVICE', device: e.target.value }));
    $('rateSelect').addEventListener('change', (e) => send({ action: 'SET_SAMPLE_RATE', sampleRate: Number(e.target.value) }));
    $('bufferSelect').addEventListener('change', (e) => send({ action: 'SET_BUFFER_SIZE', bufferSize: Number(e.target.value) }));
    $('refreshDevices').addEventListener('click', () => send({ action: 'GET_AUDIO_DEVICES' }));

    $('pickFolder').addEventListener('click', () => send({
      action: 'OPEN_AUDIO_FILE_PICKER', id: 'console-folder', mode: 'folder', title: 'Folder of stems',
      filters: audioExtensions.map((e) => '*.' + e).join(';'),
    }));
    $('loadSong').addEventListener('click', loadSong);

    $('play').addEventListener('click', play);
    $('pause').addEventListener('click', () => transport('PAUSE'));
    $('stop').addEventListener('click', () => transport('STOP'));
    $('positionBar').addEventListener('click', (e) => {
      if (!(state.duration > 0)) return;
      const box = e.currentTarget.getBoundingClientRect();
      transport('SEEK', { position: Math.max(0, Math.min(1, (e.clientX - box.left) / box.width)) * state.duration });
    });
    for (const id of ['loopStart', 'loopEnd', 'loopOn']) $(id).addEventListener('change', () => { sendLoop(); state.dirty.bar = true; });
    $('applyStretch').addEventListener('click', () => {
      if (state.playing) return;
      send({ action: 'SET_BPM', bpm: Number($('liveBpm').value) });
      send({ action: 'SET_PITCH', pitch: Number($('livePitch').value) });
    });

    $('masterLevel').addEventListener('input', (e) => {
      $('masterValue').textContent = Number(e.target.value).toFixed(1) + ' dB';
      send({ action: 'SET_MASTER_VOLUME', volume: Number(e.target.value) });
    });
    $('clickOn').addEventListener('change', (e) => send({ action: 'SET_METRONOME_MUTE', muted: !e.target.checked }));
    $('clickLevel').addEventListener('input', (e) => {
      $('clickValue').textContent = Number(e.target.value).toFixed(1) + ' dB';
      send({ action: 'UPDATE_METRONOME', volume: Number(e.target.value) });
    });

    $('eventFilter').addEventListener('input', () => { state.dirty.events = true; });
    $('showUpdates').addEventListener('change', () => { state.dirty.events = true; });
    $('clearEvents').addEventListener('click', () => { events.length = 0; state.dirty.events = true; });

    // Space plays and pauses, except while typing.
    document.addEventListener('keydown', (e) => {
      if (e.code !== 'Space' && e.key !== ' ') return;
      const tag = e.target && e.target.tagName;
      if (tag === 'TEXTAREA' || tag === 'SELECT' || (tag === 'INPUT' && !['checkbox', 'range'].includes(e.target.type))) return;
      e.preventDefault();
      playOrPause();
    });

    backend.addEventListener('fromNative', onEvent);
    send({ action: 'FRONTEND_READY' });
    send({ action: 'TEST_CONNECTION' });
    // The spoken cues stay as the program has them (on, with its own default samples when no
    // front end brings any). The click follows its box from the start (on unless the browser
    // restored it unticked).
    send({ action: 'SET_METRONOME_MUTE', muted: !$('clickOn').checked });
    requestAnimationFrame(frame);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();

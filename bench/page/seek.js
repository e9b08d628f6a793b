// Added to the page by bench/page/seek.sh. Transcribes the long recordings
// the program folder holds, then plays each through the address the window
// gives for its job and seeks to several points, timing each from setting the
// position to playing on from there: first in the history's own player after
// the job has been open a while, then in a fresh element played the moment it
// has the address. Reports through the credential file.
// The recordings' names come in the script element's data-names.
var seekNames = document.currentScript.dataset.names.split(' ');
window.addEventListener('load', function () {
  var NAMES = seekNames;
  // Fractions of the length, far apart and in no order, so no seek lands in what the last one fetched.
  var POINTS = [0.5, 0.92, 0.08, 0.71, 0.33];
  // Past the position this far counts as playing on from it.
  var MOVED_S = 0.05;
  var SEEK_TIMEOUT_MS = 15000;
  var LOOK_MS = 300;
  // How long a user reads a chosen job's text before clicking far into it.
  var READING_MS = 3000;
  var report = { probe: 'seek', seeks: {} };

  function finish() { API.apiconfiguration('seek', JSON.stringify(report)); }
  function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  function jobsWhenEnded() {
    return API.library_list('', '0', '50').then(function (reply) {
      var jobs = JSON.parse(reply).jobs;
      var ended = jobs.filter(function (job) { return job.outcome !== null; });
      if (ended.length < NAMES.length) return later(LOOK_MS).then(jobsWhenEnded);
      return jobs;
    });
  }

  // Milliseconds from setting the position to the position moving on from
  // there, looked at every frame as well as at each timeupdate, whose
  // quarter-second steps would hide the figure; -1 when it never moves.
  function seekOnce(audio, target) {
    return new Promise(function (resolve) {
      var asked = performance.now();
      var finished = false;
      var timer = setTimeout(function () { done(-1); }, SEEK_TIMEOUT_MS);
      function moved() {
        if (!finished && !audio.seeking && !audio.paused && audio.currentTime > target + MOVED_S) {
          done(Math.round(performance.now() - asked));
        }
      }
      function everyFrame() {
        moved();
        if (!finished) requestAnimationFrame(everyFrame);
      }
      function done(ms) {
        finished = true;
        clearTimeout(timer);
        audio.removeEventListener('timeupdate', moved);
        audio.removeEventListener('playing', moved);
        resolve(ms);
      }
      audio.addEventListener('timeupdate', moved);
      audio.addEventListener('playing', moved);
      audio.currentTime = target;
      requestAnimationFrame(everyFrame);
    });
  }

  // Plays on the first `playing`, seeks to each point, and lets go of the file,
  // or the element goes on fetching it while the next one is timed.
  function seeksIn(audio) {
    return new Promise(function (resolve) {
      function fail() { resolve({ error: audio.error && audio.error.code }); }
      audio.addEventListener('error', fail);
      audio.addEventListener('playing', function first() {
        audio.removeEventListener('playing', first);
        var times = [];
        POINTS.reduce(function (done, point) {
          return done.then(function () { return seekOnce(audio, point * audio.duration); })
            .then(function (ms) { times.push(ms); });
        }, Promise.resolve()).then(function () {
          audio.removeEventListener('error', fail);
          audio.pause();
          resolve(times);
        });
      });
      audio.muted = true;
      audio.play().catch(function () {});
    });
  }

  // A fresh element, played as soon as it has the address: the file not fetched before.
  function coldSeeks(address) {
    var audio = new Audio();
    audio.src = address;
    return seeksIn(audio).then(function (times) {
      audio.removeAttribute('src');
      audio.load();
      return times;
    });
  }

  function when(test) {
    return new Promise(function (resolve) {
      var waiting = setInterval(function () {
        if (!test()) return;
        clearInterval(waiting);
        resolve();
      }, 50);
    });
  }

  // The job chosen in the history as a user would, a while spent reading its
  // text, then its own player played and sought in.
  function playerSeeks(id) {
    var player = window.ruvastoPlayer;
    var row = function () { return document.querySelector('.history-row[data-id="' + id + '"]'); };
    return when(row).then(function () {
      row().click();
      return when(function () {
        // The job's address ends in its id; until then the player holds the last job's.
        return !document.getElementById('history-player').hidden && player.audio.readyState >= 1 &&
          player.audio.src.endsWith('/' + id);
      });
    }).then(function () { return later(READING_MS); })
      .then(function () { return seeksIn(player.audio); });
  }

  Promise.all(NAMES.map(function (name) { return API.start_transfer(name); }))
    .then(jobsWhenEnded)
    .then(function (jobs) {
      document.getElementById('tab-history').click();
      return NAMES.reduce(function (done, name) {
        var job = jobs.filter(function (kept) { return kept.path.split('/').pop() === name; })[0];
        var seeks = report.seeks[name] = {};
        return done.then(function () { return playerSeeks(job.id); })
          .then(function (times) { seeks.player = times; })
          .then(function () { return API.job_audio(String(job.id)); })
          .then(coldSeeks)
          .then(function (times) { seeks.cold = times; });
      }, Promise.resolve());
    })
    .catch(function (error) { report.failed = String(error); })
    .then(finish);
});

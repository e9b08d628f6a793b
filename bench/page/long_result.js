// Added to the page by bench/run-page. Says when the page has settled, then
// transcribes first.wav and second.wav; once both are in, opens the first in
// the history with the sentence list on and times choosing the second: from
// the click to its list drawn and painted and its recording loaded in the
// player. Then scrolls the list for two seconds, counting frames, and says so
// for the bench to take the processes' sizes; then times the bridge's part of
// choosing on the side and chooses the two jobs by turns, for the bench to see
// what the program keeps of each choice. Reports through the credential file.
window.addEventListener('load', function () {
  var SETTLE_MS = 2000;
  var SCROLL_MS = 2000;
  var SCROLL_STEP_PX = 400;
  var HAVE_METADATA = 1;
  var SIZES_MS = 5000;
  var MORE_CHOICES = 10;
  var $ = function (id) { return document.getElementById(id); };
  var report = function (text) { API.apiconfiguration('bench', text); };
  var when = function (test, then) {
    var waiting = setInterval(function () {
      if (!test()) return;
      clearInterval(waiting);
      then();
    }, 5);
  };
  var painted = function (then) {
    requestAnimationFrame(function () { requestAnimationFrame(then); });
  };
  var rows = function () { return document.querySelectorAll('.history-row'); };
  var firstSentence = function () { return document.querySelector('#history-sentences .sentence'); };
  var audio = function () { return window.ruvastoPlayer.audio; };

  // A job's sentences drawn in place of `before`.
  function redrawn(before) {
    var first = firstSentence();
    return first !== null && first !== before;
  }

  // ... and a recording other than `beforeSrc` loaded far enough to play.
  function shown(before, beforeSrc) {
    var player = audio();
    return redrawn(before) &&
      player.src !== '' && player.src !== beforeSrc && player.readyState >= HAVE_METADATA;
  }

  function scroll(then) {
    var list = $('history-sentences');
    var frames = 0;
    var start = performance.now();
    function step(now) {
      frames += 1;
      list.scrollTop += SCROLL_STEP_PX;
      if (now - start < SCROLL_MS) {
        requestAnimationFrame(step);
        return;
      }
      then(Math.round(frames * 1000 / (now - start)));
    }
    requestAnimationFrame(step);
  }

  // How much of choosing is the bridge's: the job asked for and read, drawing nothing.
  function timeCall(id, then) {
    var start = performance.now();
    API.library_job(id).then(function (reply) {
      var called = performance.now() - start;
      JSON.parse(reply);
      then(called, performance.now() - start);
    });
  }

  // Choosing the two jobs by turns, each once its list is drawn.
  function chooseByTurns(older, newer, left, then) {
    if (left === 0) { then(); return; }
    var row = left % 2 === 0 ? older : newer;
    var before = firstSentence();
    row.click();
    when(function () { return redrawn(before); }, function () { chooseByTurns(older, newer, left - 1, then); });
  }

  function timeChoosing(older, newer) {
    var before = firstSentence();
    var beforeSrc = audio().src;
    var start = performance.now();
    newer.click();
    when(function () { return shown(before, beforeSrc); }, function () {
      painted(function () {
        var readyMs = performance.now() - start;
        scroll(function (fps) {
          var figures = { ready_ms: Math.round(readyMs), fps: fps };
          report(JSON.stringify(Object.assign({ shown: true }, figures)));
          // The bench takes the processes' sizes meanwhile, before anything else is made.
          setTimeout(function () {
            timeCall(newer.dataset.id, function (callMs, parsedMs) {
              chooseByTurns(older, newer, MORE_CHOICES, function () {
                report(JSON.stringify(Object.assign(figures, {
                  call_ms: Math.round(callMs), parsed_ms: Math.round(parsedMs), choices: MORE_CHOICES,
                })));
              });
            });
          }, SIZES_MS);
        });
      });
    });
  }

  // The older job first, so that choosing the newer one changes both list and recording.
  function openInHistory() {
    $('tab-history').click();
    when(function () { return rows().length >= 2; }, function () {
      var older = rows()[rows().length - 1];
      var newer = rows()[0];
      older.click();
      when(function () { return !$('history-by-sentence').hidden; }, function () {
        $('history-by-sentence').click();
        when(function () { return shown(null, ''); }, function () { timeChoosing(older, newer); });
      });
    });
  }

  function transcribe(name, then) {
    app.useFile(name);
    when(function () { return !$('start').disabled; }, function () {
      $('start').click();
      when(function () { return $('start').disabled; }, function () {
        when(function () { return !$('start').disabled && $('transcript').value !== ''; }, then);
      });
    });
  }

  setTimeout(function () {
    report('idle');
    setTimeout(function () {
      transcribe('first.wav', function () { transcribe('second.wav', openInHistory); });
    }, SETTLE_MS);
  }, SETTLE_MS);
});

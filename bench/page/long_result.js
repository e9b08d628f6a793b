// Added to the page by bench/run-page. Says when the page has settled, then
// transcribes audio.wav; once the result is in, chooses the job in the
// history with the sentence list on, timing the click to the list drawn and
// painted, and scrolls the list for two seconds, counting frames. Reports
// through the credential file.
window.addEventListener('load', function () {
  var SETTLE_MS = 2000;
  var SCROLL_MS = 2000;
  var SCROLL_STEP_PX = 400;
  var $ = function (id) { return document.getElementById(id); };
  var report = function (text) { API.apiconfiguration('bench', text); };
  var when = function (test, then) {
    var waiting = setInterval(function () {
      if (!test()) return;
      clearInterval(waiting);
      then();
    }, 50);
  };
  var painted = function (then) {
    requestAnimationFrame(function () { requestAnimationFrame(then); });
  };

  function scroll(readyMs, callMs, parsedMs) {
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
      var fps = Math.round(frames * 1000 / (now - start));
      report(JSON.stringify({
        ready_ms: Math.round(readyMs), fps: fps, call_ms: Math.round(callMs), parsed_ms: Math.round(parsedMs),
      }));
    }
    requestAnimationFrame(step);
  }

  // How much of choosing is the bridge's: the job asked for and read, drawing nothing.
  function timeCall(then) {
    var start = performance.now();
    API.library_job('1').then(function (reply) {
      var called = performance.now() - start;
      JSON.parse(reply);
      then(called, performance.now() - start);
    });
  }

  function timeChoosing(callMs, parsedMs) {
    var before = document.querySelector('#history-sentences .sentence');
    var start = performance.now();
    document.querySelector('.history-row').click();
    when(function () {
      var first = document.querySelector('#history-sentences .sentence');
      return first !== null && first !== before;
    }, function () {
      painted(function () { scroll(performance.now() - start, callMs, parsedMs); });
    });
  }

  function openInHistory() {
    $('tab-history').click();
    when(function () { return document.querySelector('.history-row') !== null; }, function () {
      document.querySelector('.history-row').click();
      when(function () { return !$('history-by-sentence').hidden; }, function () {
        $('history-by-sentence').click();
        when(function () { return document.querySelector('#history-sentences .sentence') !== null; }, function () {
          timeCall(timeChoosing);
        });
      });
    });
  }

  function transcribe() {
    app.useFile('audio.wav');
    when(function () { return !$('start').disabled; }, function () {
      $('start').click();
      when(function () { return $('transcript').value !== ''; }, openInHistory);
    });
  }

  setTimeout(function () {
    report('idle');
    setTimeout(transcribe, SETTLE_MS);
  }, SETTLE_MS);
});

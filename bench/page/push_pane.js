// Starts a job on audio.wav, opens it in the history while it runs, and
// reports through the credential file the page's clock when the open pane
// first shows its text.
window.addEventListener('load', function () {
  app.useFile('audio.wav');
  var started = false, chosen = false;
  var watching = setInterval(function () {
    var start = document.getElementById('start');
    if (!started) {
      if (start && !start.disabled) { start.click(); started = true; }
      return;
    }
    var row = document.querySelector('.history-row');
    if (!chosen) {
      if (document.getElementById('history').hidden) document.getElementById('tab-history').click();
      if (row) { row.click(); chosen = true; }
      return;
    }
    if (document.getElementById('history-text').value === '') return;
    clearInterval(watching);
    API.apiconfiguration('pane', JSON.stringify({ at: Date.now() }));
  }, 20);
});

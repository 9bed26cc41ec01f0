// A small page that proves the bridge: it sends one frame through desktop_rpc and lists
// every notification that arrives as "tovira://agent-event".
(function () {
  var host = window.__TOVIRA__;
  var status = document.getElementById("status");
  var events = document.getElementById("events");
  var answer = document.getElementById("answer");
  window.__toviraEvents = [];
  if (!host) {
    status.textContent = "no desktop bridge";
    return;
  }
  host.listen("tovira://agent-event", function (payload) {
    window.__toviraEvents.push(payload);
    var li = document.createElement("li");
    li.textContent = JSON.stringify(payload);
    events.appendChild(li);
  });
  document.getElementById("frame").addEventListener("submit", function (e) {
    e.preventDefault();
    var params;
    try { params = JSON.parse(document.getElementById("params").value); } catch (err) { answer.textContent = String(err); return; }
    host.invoke("desktop_rpc", { method: document.getElementById("method").value, params: params })
      .then(function (v) { answer.textContent = JSON.stringify(v, null, 2); })
      .catch(function (t) { answer.textContent = "failed: " + t; });
  });
  requestAnimationFrame(function () {
    status.textContent = "ready";
    document.body.setAttribute("data-ready", "1");
  });
})();

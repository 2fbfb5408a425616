// The launcher tests' page: it keeps every event the launcher sends, for the tests to read.
window.received = [];
const status = document.getElementById("status");
if (window.vardenne) {
  for (const name of ["worker", "close-requested", "update"]) {
    window.vardenne.on(name, (data) => window.received.push({ name, data }));
  }
  status.textContent = "Bridge ready";
} else {
  status.textContent = "The desktop worker bridge is unavailable.";
}

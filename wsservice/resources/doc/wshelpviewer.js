// Shows which connection the page was served for; the published services follow below it.
document.addEventListener("DOMContentLoaded", function () {
    var target = document.getElementById("connection");
    if (target)
        target.textContent = g_connectionId === null ? "" : String(g_connectionId);
    document.body.setAttribute("data-connection", g_connectionId === null ? "" : String(g_connectionId));
});

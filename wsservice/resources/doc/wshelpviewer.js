// Shows which connection the page was served for; the API browser for a published service's
// description follows below it.
document.addEventListener("DOMContentLoaded", function () {
    var target = document.getElementById("connection");
    if (target)
        target.textContent = g_connectionId === null ? "" : String(g_connectionId);
    document.body.setAttribute("data-connection", g_connectionId === null ? "" : String(g_connectionId));
    var services = document.getElementById("services");
    if (services && typeof HelpViewer === "object")
        HelpViewer.attach(services);
});

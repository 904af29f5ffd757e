// The shared help viewer: opens the OpenAPI description of a published service in the API
// browser inside the page. The description comes from the "openapi" query parameter or from
// the address the user enters.
var HelpViewer = (function () {
    function show(target, url) {
        target.textContent = "";
        var holder = document.createElement("div");
        holder.id = "helpviewer-api";
        target.appendChild(holder);
        if (typeof SwaggerUIBundle === "function")
            SwaggerUIBundle({ url: url, dom_id: "#helpviewer-api", presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset] });
    }
    function attach(target) {
        var url = new URLSearchParams(window.location.search).get("openapi") || "";
        var hint = document.createElement("p");
        hint.className = "hint";
        hint.textContent = "Enter the address of a service's OpenAPI description to browse its operations.";
        target.classList.add("helpviewer");
        target.appendChild(hint);
        var api = document.createElement("div");
        target.appendChild(api);
        show(api, url);
    }
    return { attach: attach, show: show };
})();

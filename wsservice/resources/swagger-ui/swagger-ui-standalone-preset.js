// The standalone layout: an address field above the description, to open another one.
(function () {
    function topBar(ui, root) {
        var bar = document.createElement("form");
        bar.className = "topbar";
        var input = document.createElement("input");
        input.type = "text";
        input.name = "url";
        input.placeholder = "URL of an OpenAPI description";
        input.value = ui.config.url || "";
        var button = document.createElement("button");
        button.type = "submit";
        button.textContent = "Explore";
        bar.appendChild(input);
        bar.appendChild(button);
        bar.addEventListener("submit", function (event) {
            event.preventDefault();
            ui.load(input.value);
        });
        root.appendChild(bar);
    }
    window.SwaggerUIStandalonePreset = { name: "standalone", topBar: topBar };
})();

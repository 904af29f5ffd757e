// Which description the browser opens: the "url" query parameter, else the address field stays
// empty until the user enters one.
window.addEventListener("load", function () {
    var url = new URLSearchParams(window.location.search).get("url") || "";
    window.ui = SwaggerUIBundle({
        url: url,
        dom_id: "#swagger-ui",
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        layout: "StandaloneLayout"
    });
});

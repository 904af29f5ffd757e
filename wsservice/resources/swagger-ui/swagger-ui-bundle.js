// A small API browser: reads an OpenAPI 3 description (JSON) and lists its operations with
// their parameters; each can be tried out against the server, the answer shown below it.
// Every text from the description goes into the page as text, never as markup.
(function () {
    function element(tag, className, text) {
        var node = document.createElement(tag);
        if (className)
            node.className = className;
        if (text !== undefined && text !== null)
            node.textContent = String(text);
        return node;
    }

    var Methods = ["get", "put", "post", "delete", "options", "head", "patch"];

    function parameterRow(parameter) {
        var row = element("div", "parameter");
        var label = element("label", "", parameter.name + (parameter.required ? " *" : "") + " (" + (parameter.in || "query") + ")");
        var input = element("input");
        input.type = "text";
        input.name = parameter.name;
        input.setAttribute("data-in", parameter.in || "query");
        label.appendChild(input);
        row.appendChild(label);
        if (parameter.description)
            row.appendChild(element("div", "description", parameter.description));
        return row;
    }

    function tryOut(base, path, method, form, output) {
        var url = path;
        var query = [];
        var inputs = form.querySelectorAll("input");
        for (var i = 0; i < inputs.length; ++i) {
            var input = inputs[i];
            if (input.value === "")
                continue;
            if (input.getAttribute("data-in") === "path")
                url = url.split("{" + input.name + "}").join(encodeURIComponent(input.value));
            else if (input.getAttribute("data-in") === "query")
                query.push(encodeURIComponent(input.name) + "=" + encodeURIComponent(input.value));
        }
        if (query.length)
            url += "?" + query.join("&");
        var options = { method: method.toUpperCase(), headers: {} };
        var body = form.querySelector("textarea");
        if (body && body.value !== "") {
            options.body = body.value;
            options.headers["Content-Type"] = "application/json";
        }
        output.textContent = "...";
        fetch(base + url, options).then(function (response) {
            return response.text().then(function (text) {
                output.textContent = response.status + " " + response.statusText + "\n\n" + text;
            });
        }).catch(function (error) {
            output.textContent = String(error);
        });
    }

    function operationBlock(base, path, method, operation) {
        var block = element("div", "opblock opblock-" + method);
        block.setAttribute("data-operation-id", operation.operationId || "");
        var summary = element("div", "opblock-summary");
        summary.appendChild(element("span", "opblock-summary-method", method.toUpperCase()));
        summary.appendChild(element("span", "opblock-summary-path", path));
        if (operation.operationId)
            summary.appendChild(element("span", "opblock-summary-operation-id", operation.operationId));
        if (operation.summary)
            summary.appendChild(element("span", "opblock-summary-description", operation.summary));
        block.appendChild(summary);
        var form = element("form", "opblock-body");
        (operation.parameters || []).forEach(function (parameter) {
            form.appendChild(parameterRow(parameter));
        });
        if (operation.requestBody) {
            var body = element("textarea");
            body.placeholder = "request body (JSON)";
            form.appendChild(body);
        }
        var button = element("button", "execute", "Try it out");
        button.type = "submit";
        form.appendChild(button);
        var output = element("pre", "responses");
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            tryOut(base, path, method, form, output);
        });
        block.appendChild(form);
        block.appendChild(output);
        summary.addEventListener("click", function () {
            block.classList.toggle("is-open");
        });
        return block;
    }

    function render(root, spec) {
        var info = spec.info || {};
        root.appendChild(element("h2", "title", (info.title || "API") + (info.version ? " " + info.version : "")));
        if (info.description)
            root.appendChild(element("div", "description", info.description));
        var base = "";
        if (spec.servers && spec.servers.length && spec.servers[0].url)
            base = String(spec.servers[0].url).replace(/\/$/, "");
        var paths = spec.paths || {};
        Object.keys(paths).forEach(function (path) {
            Methods.forEach(function (method) {
                if (paths[path] && paths[path][method])
                    root.appendChild(operationBlock(base, path, method, paths[path][method]));
            });
        });
    }

    function SwaggerUIBundle(config) {
        var host = document.querySelector(config.dom_id || "#swagger-ui");
        var ui = { config: config };
        var content = element("div", "information-container");
        ui.load = function (url) {
            config.url = url;
            content.textContent = "";
            if (!url)
                return;
            fetch(url).then(function (response) {
                if (!response.ok)
                    throw new Error(response.status + " " + response.statusText);
                return response.json();
            }).then(function (spec) {
                render(content, spec);
                host.setAttribute("data-loaded", "true");
            }).catch(function (error) {
                content.appendChild(element("div", "errors", "Failed to load " + url + ": " + error.message));
                host.setAttribute("data-loaded", "error");
            });
        };
        (config.presets || []).forEach(function (preset) {
            if (preset && preset.topBar)
                preset.topBar(ui, host);
        });
        host.appendChild(content);
        ui.load(config.url);
        return ui;
    }
    SwaggerUIBundle.presets = { apis: { name: "apis" } };
    window.SwaggerUIBundle = SwaggerUIBundle;
})();

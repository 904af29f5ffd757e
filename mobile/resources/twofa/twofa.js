// The enrolment page of a second factor: how long the link stays valid, the QR code of the
// secret, and the confirmation with one generated code. The token is the last part of the
// page's address ("/twofa/<token>"); the calls answer 499 for a link that is not valid.
var qz = window.qz || {};
qz.application = qz.application || {};
if (!qz.application.Application) {
    // The least of the web-client framework's application that this page needs, for when the
    // page is served without it.
    qz.application.Application = function () {};
    qz.application.Application.prototype.tr = function (text) {
        return typeof qz.tr === "function" ? qz.tr(text) : text;
    };
}

var twofa = {};

twofa.Application = function () {
    qz.application.Application.call(this);
    this.token = "";
    this.expiry = null;
    this.timer = null;
};
twofa.Application.prototype = Object.create(qz.application.Application.prototype);
twofa.Application.prototype.constructor = twofa.Application;

// The clock margin of the link: the calls fail 60 seconds before the stored expiry.
twofa.MarginMsecs = 60000;

twofa.Application.prototype.element = function (id) {
    return document.getElementById(id);
};

twofa.Application.prototype.tokenFromAddress = function (path) {
    var at = path.indexOf("/twofa/");
    return at < 0 ? "" : decodeURIComponent(path.substring(at + 7));
};

twofa.Application.prototype.post = function (call, body) {
    return fetch("/twofa/" + call, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        credentials: "same-origin"
    }).then(function (response) {
        if (response.status === 499)
            throw new Error("invalid link");
        return response;
    });
};

twofa.Application.prototype.showState = function (name) {
    var states = ["twofa-enrol", "twofa-confirmed", "twofa-error"];
    for (var i = 0; i < states.length; ++i)
        this.element(states[i]).hidden = states[i] !== name;
};

twofa.Application.prototype.showError = function () {
    if (this.timer)
        clearInterval(this.timer);
    this.timer = null;
    this.showState("twofa-error");
};

// "1d 2h 3m 4s " of the time left, each number followed by its letter and a space.
twofa.countdownText = function (msecs) {
    var secs = Math.floor(msecs / 1000);
    var parts = [[Math.floor(secs / 86400), "d"], [Math.floor(secs % 86400 / 3600), "h"],
                 [Math.floor(secs % 3600 / 60), "m"], [secs % 60, "s"]];
    var text = "";
    for (var i = 0; i < parts.length; ++i)
        text += parts[i][0] + parts[i][1] + " ";
    return text;
};

twofa.Application.prototype.tick = function () {
    var left = this.expiry - (Date.now() + twofa.MarginMsecs);
    if (!(left >= 0)) {
        this.showError();
        return;
    }
    this.element("twofa-countdown").textContent = twofa.countdownText(left);
};

twofa.Application.prototype.loadExpiry = function () {
    var self = this;
    return this.post("getTwoFAExpire", { TwoFAId: this.token }).then(function (response) {
        return response.text();
    }).then(function (text) {
        self.expiry = Date.parse(text);
        if (isNaN(self.expiry))
            throw new Error("no date");
        self.tick();
        self.timer = setInterval(function () { self.tick(); }, 1000);
    });
};

twofa.Application.prototype.loadQrCode = function () {
    var self = this;
    return this.post("getTwoFAQrCode", { TwoFAId: this.token }).then(function (response) {
        return response.arrayBuffer();
    }).then(function (bytes) {
        if (!bytes.byteLength)
            throw new Error("no picture");
        var image = self.element("twofa-qrcode");
        image.onerror = function () { self.showError(); };
        image.src = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
    });
};

twofa.Application.prototype.confirm = function () {
    var self = this;
    var field = this.element("twofa-code");
    this.post("checkTwoFaConfirmation", { TwoFAId: this.token, code: field.value.trim() }).then(function (response) {
        return response.text();
    }).then(function (text) {
        if (text === "twoFA code is valid!") {
            if (self.timer)
                clearInterval(self.timer);
            self.showState("twofa-confirmed");
            return;
        }
        field.value = "";
        self.element("twofa-wrong").hidden = false;
    }).catch(function () { self.showError(); });
};

twofa.Application.prototype.fillTexts = function () {
    this.element("twofa-expiry-label").textContent = this.tr("Link valid for:");
    this.element("twofa-scan").textContent = this.tr("Scan code below with 2FA Authenticator and enter code to confirm.");
    this.element("twofa-code").placeholder = this.tr("Generated code");
    this.element("twofa-confirm").textContent = this.tr("Confirm");
    this.element("twofa-wrong").textContent = this.tr("Wrong code!");
    this.element("twofa-login").textContent = this.tr("Code is confirmed. Click here to open Quv DMS Zarn login window.");
    this.element("twofa-error").textContent = this.tr("LINK IS NOT VALID!");
};

twofa.Application.prototype.run = function () {
    var self = this;
    this.fillTexts();
    this.token = this.tokenFromAddress(window.location.pathname);
    if (!this.token) {
        this.showError();
        return;
    }
    this.showState("twofa-enrol");
    this.element("twofa-confirm").addEventListener("click", function () { self.confirm(); });
    this.element("twofa-code").addEventListener("keydown", function (event) {
        if (event.key === "Enter")
            self.confirm();
    });
    this.loadExpiry().then(function () { return self.loadQrCode(); }).catch(function () { self.showError(); });
};

twofa.start = function () {
    twofa.application = new twofa.Application();
    twofa.application.run();
};

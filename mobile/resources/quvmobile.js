// Placeholder for the web application script.
var quvmobile = {};

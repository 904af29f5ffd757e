// Placeholder for the help viewer script.
var helpviewer = {};

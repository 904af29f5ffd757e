// Placeholder for the share portal script.
var quvshareportal = {};

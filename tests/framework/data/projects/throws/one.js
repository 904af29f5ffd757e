var firstRan = true;
function fail(what) {
    throw new Error("failed: " + what);
}
function getInfo() {
    infoCalled = true;
    return { exportFunctions: [] };
}

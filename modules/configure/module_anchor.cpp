// The shared module is assembled from the subsystem libraries; this file
// only gives the target a source of its own.

// The shared module is assembled from the tzn_portaladmin library; this
// file only gives the target a source of its own.

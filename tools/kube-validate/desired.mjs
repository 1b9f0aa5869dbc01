// An API object's desired state: its one field beside apiVersion, kind and metadata (the manifests
// here carry no status). A pod template's, likewise: its field beside metadata.
export const desired = (obj) => {
  const { apiVersion, kind, metadata, ...rest } = obj ?? {};
  return Object.values(rest)[0] ?? {};
};

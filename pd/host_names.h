// Included first into every source compiled against host/ for Pure Data (the
// plug-ins' own sources, the shared file parsers and the adapter's host side).
//
// Pure Data's program exports functions with the names of several host calls
// (gensym, post, getbytes, outlet_new, sys_getsr, ...) but other signatures.
// A plug-in loaded into it would have its host calls bound to those. So every
// host call gets a prefix here, at compile time: the plug-in sources stay as
// they are, and their calls reach the adapter, never Pure Data by accident.
// (error is already bound to the symbol host_error by host/host.h.)
#pragma once

#define setup cdxh_setup
#define addmess cdxh_addmess
#define newobject cdxh_newobject
#define object_class_name cdxh_object_class_name
#define getfn cdxh_getfn
#define zgetfn cdxh_zgetfn
#define gensym cdxh_gensym
#define outlet_new cdxh_outlet_new
#define outlet_anything cdxh_outlet_anything
#define post cdxh_post
#define defer cdxh_defer
#define schedule_delay cdxh_schedule_delay
#define schedule_defer cdxh_schedule_defer
#define schedule_node cdxh_schedule_node
#define sys_getdspstate cdxh_sys_getdspstate
#define binbuf_vinsert cdxh_binbuf_vinsert
#define binbuf_insert cdxh_binbuf_insert
#define getbytes cdxh_getbytes
#define freebytes cdxh_freebytes
#define t_getbytes cdxh_t_getbytes
#define t_freebytes cdxh_t_freebytes
#define addperform cdxh_addperform
#define addevent cdxh_addevent
#define audio_event_post cdxh_audio_event_post
#define sys_getframe cdxh_sys_getframe
#define audio_message_frame cdxh_audio_message_frame
#define signal_outlets_new cdxh_signal_outlets_new
#define sys_getsr cdxh_sys_getsr
#define sys_getblksize cdxh_sys_getblksize
#define sys_getoffline cdxh_sys_getoffline
#define signal_underrun cdxh_signal_underrun
#define locatefile_extended cdxh_locatefile_extended
#define open_dialog cdxh_open_dialog
#define sndfile_info cdxh_sndfile_info
#define path_openfile cdxh_path_openfile
#define path_openresfile cdxh_path_openresfile
#define asyncfile_create cdxh_asyncfile_create
#define asyncfile_close cdxh_asyncfile_close
#define asyncfile_callback_new cdxh_asyncfile_callback_new
#define asyncfile_params_new cdxh_asyncfile_params_new
#define asyncfile_params_free cdxh_asyncfile_params_free
#define asyncfile_read cdxh_asyncfile_read
#define CurResFile cdxh_CurResFile
#define UseResFile cdxh_UseResFile
#define Get1Resource cdxh_Get1Resource
#define StringToNum cdxh_StringToNum
#define CloseResFile cdxh_CloseResFile
#define GetEOF cdxh_GetEOF
#define FSClose cdxh_FSClose
